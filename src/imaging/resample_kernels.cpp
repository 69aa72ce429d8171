// The inner loops of the resampler.
//
// Both passes use the same integer arithmetic (32-bit sums of byte x weight
// products, starting at one half, shifted back and clipped); only the order
// of the work differs from a plain loop, so the bytes are the same.
//  - Vertical pass: every output row is a weighted sum of whole source rows,
//    computed eight bytes at a time in 32-bit lanes.
//  - Horizontal pass: blocks of eight rows are transposed (byte j of row r to
//    T[j * 8 + r]), so one output sample of all eight rows is again a sum of
//    eight-byte groups in 32-bit lanes; the results are transposed back.
// The vector loops need AVX2 (checked at run time); elsewhere plain loops
// do the same sums.
#include "imaging/resample_kernels.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/kept_memory.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only for x86-64 builds with a GCC-compatible compiler; ZANTREL_AVX2 lets single functions
// use AVX2 instructions while the rest of the file targets the baseline CPU, so those functions
// may only be called after use_avx2() says yes.
#define ZANTREL_HAVE_AVX2_PATH 1
#define ZANTREL_AVX2 __attribute__((target("avx2")))
#endif

namespace zantrel::imaging::detail {

namespace {

// Rounding term: adding half of 1 << kPrecisionBits before the arithmetic shift rounds each sum to
// the nearest integer instead of flooring it, e.g. a pixel of 200 under a single weight of 1 <<
// kPrecisionBits gives back exactly 200.
constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);
constexpr int kBlock = 8;  // rows per horizontal block

// The signed shift floors the already-rounded sum; negative lobes (bicubic, Lanczos, Hamming) can
// push a sum below 0 or above 255, which is clamped here rather than wrapped.
inline uint8_t clip8(int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// ------------------------------------------------------------ plain loops

template <int C>
void horizontal_rows(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
  // Output row y reads source row y_first + y, so dst.rows fixes which source rows are read;
  // channels stay interleaved, so tap t of channel c is p[t * C + c], and all C sums share the
  // same weight k[t].
  const int out_w = dst.cols;
  for (int y = 0; y < dst.rows; ++y) {
    const uint8_t* s = src.ptr<uint8_t>(y_first + y);
    uint8_t* d = dst.ptr<uint8_t>(y);
    for (int xx = 0; xx < out_w; ++xx) {
      const int32_t* k = &kx.w[static_cast<std::size_t>(xx) * kx.ksize];
      const uint8_t* p = s + static_cast<std::size_t>(kx.lo[xx]) * C;
      const int n = kx.n[xx];
      int32_t acc[C];
      for (int c = 0; c < C; ++c) acc[c] = kHalf;
      for (int t = 0; t < n; ++t)
        for (int c = 0; c < C; ++c) acc[c] += static_cast<int32_t>(p[t * C + c]) * k[t];
      for (int c = 0; c < C; ++c) d[xx * C + c] = clip8(acc[c]);
    }
  }
}

// Turns the channel count into a template argument so the per-channel loops have a fixed length;
// the default case serves 4 channels, the largest count check_source admits.
void horizontal_plain(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
  switch (src.channels()) {
    case 1: horizontal_rows<1>(src, y_first, kx, dst); break;
    case 2: horizontal_rows<2>(src, y_first, kx, dst); break;
    case 3: horizontal_rows<3>(src, y_first, kx, dst); break;
    default: horizontal_rows<4>(src, y_first, kx, dst); break;
  }
}

// Each byte of a row is independent in the vertical pass, so channels need no special handling;
// `from` lets the AVX2 loop hand over its leftover tail bytes.
void vertical_row_plain(const uint8_t* const* rows, const int32_t* k, int n, int from, int len, uint8_t* d) {
  for (int i = from; i < len; ++i) {
    int32_t acc = kHalf;
    for (int t = 0; t < n; ++t) acc += static_cast<int32_t>(rows[t][i]) * k[t];
    d[i] = clip8(acc);
  }
}

#if defined(ZANTREL_HAVE_AVX2_PATH)

// Set through force_plain_loops; when true both passes take the plain loops, which give the same
// bytes.
bool plain_only = false;

bool use_avx2() {
  // Function-local static, so the CPU is queried only once per process and later calls just read
  // the flag.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !plain_only;
}

// Eight 32-bit sums to eight bytes: shift back, clip to 0..255 by saturation.
ZANTREL_AVX2 inline __m128i pack8(__m256i acc) {
  // packs_epi32 saturates to 16 bits and packus_epi16 then to 0..255, which gives the same result
  // as clip8; the eight bytes sit in the low half, duplicated in the high half.
  acc = _mm256_srai_epi32(acc, kPrecisionBits);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return _mm_packus_epi16(w, w);
}

ZANTREL_AVX2 inline __m256i widen8(const uint8_t* p) {
  // Loads exactly eight bytes and zero-extends them into eight 32-bit lanes, so one multiply-add
  // serves eight bytes.
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// ------------------------------------------------------------ vertical

ZANTREL_AVX2
void vertical_row_avx2(const uint8_t* const* rows, const int32_t* k, int n, int len, uint8_t* d) {
  int i = 0;
  // 256-bit packs work within each 128-bit half, so after packing the 4-byte groups come out as a0
  // low, a1 low, a2 low, a3 low, a0 high, a1 high, a2 high, a3 high; gathering dwords
  // 0,4,1,5,2,6,3,7 puts the 32 bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // 32 bytes per step in four accumulators; every weight is broadcast once and reused for all
  // four.
  for (; i + 32 <= len; i += 32) {
    __m256i a0 = _mm256_set1_epi32(kHalf), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < n; ++t) {
      const __m256i w = _mm256_set1_epi32(k[t]);
      const uint8_t* s = rows[t] + i;
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(widen8(s), w));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(widen8(s + 8), w));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(widen8(s + 16), w));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(widen8(s + 24), w));
    }
    const int sh = kPrecisionBits;
    const __m256i p01 = _mm256_packs_epi32(_mm256_srai_epi32(a0, sh), _mm256_srai_epi32(a1, sh));
    const __m256i p23 = _mm256_packs_epi32(_mm256_srai_epi32(a2, sh), _mm256_srai_epi32(a3, sh));
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p01, p23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), b);
  }
  // Remaining groups of eight bytes; anything under eight is finished by the plain loop starting
  // at i.
  for (; i + 8 <= len; i += 8) {
    __m256i a = _mm256_set1_epi32(kHalf);
    for (int t = 0; t < n; ++t) a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(rows[t] + i), _mm256_set1_epi32(k[t])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), pack8(a));
  }
  vertical_row_plain(rows, k, n, i, len, d);
}

// ------------------------------------------------------------ horizontal

// T[j * 8 + r] = rows[r][j] for j < len.
ZANTREL_AVX2 void transpose_in(const uint8_t* const* rows, int len, uint8_t* T) {
  int j = 0;
#if defined(ZANTREL_HAVE_AVX2_PATH)
  // Sixteen columns of eight rows per step: three rounds of unpacking (8-, 16-, then 32-bit) turn
  // 8 rows of 16 bytes into 16 groups of 8, where group j holds byte j of each row; the rest is
  // done byte by byte.
  for (; j + 16 <= len; j += 16) {
    __m128i a[8];
    for (int r = 0; r < 8; ++r) a[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + j));
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpackhi_epi8(a[0], a[1]);
    const __m128i t2 = _mm_unpacklo_epi8(a[2], a[3]), t3 = _mm_unpackhi_epi8(a[2], a[3]);
    const __m128i t4 = _mm_unpacklo_epi8(a[4], a[5]), t5 = _mm_unpackhi_epi8(a[4], a[5]);
    const __m128i t6 = _mm_unpacklo_epi8(a[6], a[7]), t7 = _mm_unpackhi_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi16(t1, t3), u3 = _mm_unpackhi_epi16(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi16(t4, t6), u5 = _mm_unpackhi_epi16(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi16(t5, t7), u7 = _mm_unpackhi_epi16(t5, t7);
    __m128i* out = reinterpret_cast<__m128i*>(T + static_cast<std::size_t>(j) * 8);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi32(u0, u4));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(u0, u4));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(u1, u5));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(u1, u5));
    _mm_storeu_si128(out + 4, _mm_unpacklo_epi32(u2, u6));
    _mm_storeu_si128(out + 5, _mm_unpackhi_epi32(u2, u6));
    _mm_storeu_si128(out + 6, _mm_unpacklo_epi32(u3, u7));
    _mm_storeu_si128(out + 7, _mm_unpackhi_epi32(u3, u7));
  }
#endif
  for (; j < len; ++j)
    for (int r = 0; r < 8; ++r) T[static_cast<std::size_t>(j) * 8 + r] = rows[r][j];
}

// rows[r][j] = O[j * 8 + r] for j < len and r < valid.
ZANTREL_AVX2 void transpose_out(const uint8_t* O, int len, uint8_t* const* rows, int valid) {
  // Loads sixteen 8-byte groups and undoes the layout with four unpack rounds, giving eight rows
  // of 16 bytes.
  int j = 0;
#if defined(ZANTREL_HAVE_AVX2_PATH)
  for (; j + 16 <= len; j += 16) {
    const uint8_t* o = O + static_cast<std::size_t>(j) * 8;
    __m128i x[16];
    for (int q = 0; q < 16; ++q) x[q] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + q * 8));
    const __m128i b0 = _mm_unpacklo_epi8(x[0], x[1]), b1 = _mm_unpacklo_epi8(x[2], x[3]);
    const __m128i b2 = _mm_unpacklo_epi8(x[4], x[5]), b3 = _mm_unpacklo_epi8(x[6], x[7]);
    const __m128i b4 = _mm_unpacklo_epi8(x[8], x[9]), b5 = _mm_unpacklo_epi8(x[10], x[11]);
    const __m128i b6 = _mm_unpacklo_epi8(x[12], x[13]), b7 = _mm_unpacklo_epi8(x[14], x[15]);
    const __m128i c0 = _mm_unpacklo_epi16(b0, b1), c1 = _mm_unpackhi_epi16(b0, b1);
    const __m128i c2 = _mm_unpacklo_epi16(b2, b3), c3 = _mm_unpackhi_epi16(b2, b3);
    const __m128i c4 = _mm_unpacklo_epi16(b4, b5), c5 = _mm_unpackhi_epi16(b4, b5);
    const __m128i c6 = _mm_unpacklo_epi16(b6, b7), c7 = _mm_unpackhi_epi16(b6, b7);
    const __m128i d0 = _mm_unpacklo_epi32(c0, c2), d1 = _mm_unpackhi_epi32(c0, c2);
    const __m128i d2 = _mm_unpacklo_epi32(c1, c3), d3 = _mm_unpackhi_epi32(c1, c3);
    const __m128i d4 = _mm_unpacklo_epi32(c4, c6), d5 = _mm_unpackhi_epi32(c4, c6);
    const __m128i d6 = _mm_unpacklo_epi32(c5, c7), d7 = _mm_unpackhi_epi32(c5, c7);
    const __m128i row[8] = {_mm_unpacklo_epi64(d0, d4), _mm_unpackhi_epi64(d0, d4), _mm_unpacklo_epi64(d1, d5),
                            _mm_unpackhi_epi64(d1, d5), _mm_unpacklo_epi64(d2, d6), _mm_unpackhi_epi64(d2, d6),
                            _mm_unpacklo_epi64(d3, d7), _mm_unpackhi_epi64(d3, d7)};
    // Only the first `valid` rows are stored, so a short last block never writes its repeated
    // rows.
    for (int r = 0; r < valid; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r] + j), row[r]);
  }
#endif
  for (; j < len; ++j)
    for (int r = 0; r < valid; ++r) rows[r][j] = O[static_cast<std::size_t>(j) * 8 + r];
}

// One output sample of eight transposed rows per (xx, c).
template <int C>
ZANTREL_AVX2 void convolve_block(const uint8_t* T, const Kernel& kx, int out_w, uint8_t* O) {
  // In T, source pixel x of the eight rows takes C * 8 bytes (eight rows of channel 0, then
  // channel 1, ...); e.g. C = 3 and lo = 5 start at byte 120, and channel 1 of that pixel is at
  // 128..135.
  constexpr std::size_t step = static_cast<std::size_t>(C) * 8;
  for (int xx = 0; xx < out_w; ++xx) {
    const int32_t* k = &kx.w[static_cast<std::size_t>(xx) * kx.ksize];
    const int n = kx.n[xx];
    const uint8_t* p = T + static_cast<std::size_t>(kx.lo[xx]) * step;
    __m256i acc[C];
    for (int c = 0; c < C; ++c) acc[c] = _mm256_set1_epi32(kHalf);
    for (int t = 0; t < n; ++t, p += step) {
      const __m256i w = _mm256_set1_epi32(k[t]);
      for (int c = 0; c < C; ++c) acc[c] = _mm256_add_epi32(acc[c], _mm256_mullo_epi32(widen8(p + c * 8), w));
    }
    // O uses the same layout per output pixel, so transpose_out over cols * C bytes gives back
    // interleaved rows.
    uint8_t* o = O + static_cast<std::size_t>(xx) * step;
    for (int c = 0; c < C; ++c) _mm_storel_epi64(reinterpret_cast<__m128i*>(o + c * 8), pack8(acc[c]));
  }
}

// A block of this thread's, kept from call to call and grown when needed;
// its content is not kept (nor zero-filled).
struct Block {
  std::unique_ptr<uint8_t[]> data;
  std::size_t capacity = 0;
};
// Block 0 holds the transposed input and block 1 the convolved output; both are in use during each
// block of rows, so they cannot share memory.
thread_local Block t_blocks[2];
void release_blocks() {
  for (Block& b : t_blocks) b = Block{};
}
// Initialising a namespace-scope constant makes the registration run during static initialisation.
const bool kBlocksReleasable = register_kept_memory(&release_blocks);

uint8_t* thread_block(int which, std::size_t size) {
  Block& b = t_blocks[which];
  // Only grows: a smaller request reuses the larger buffer. The old buffer is freed before the new
  // one is allocated, so both never exist at once, and the new content is left uninitialised.
  if (b.capacity < size) {
    b.data.reset();
    b.data = std::make_unique_for_overwrite<uint8_t[]>(size);
    b.capacity = size;
  }
  return b.data.get();
}

ZANTREL_AVX2
void horizontal_avx2(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
  const int C = src.channels();
  // Rows are handled as flat byte runs of cols * C, so T needs in_len * 8 bytes and O needs
  // out_len * 8.
  const int in_len = src.cols * C, out_len = dst.cols * C;
  // Every byte of both blocks that is read was written first in this call.
  uint8_t* const T = thread_block(0, static_cast<std::size_t>(in_len) * kBlock);
  uint8_t* const O = thread_block(1, static_cast<std::size_t>(out_len) * kBlock);
  const uint8_t* in_rows[kBlock];
  uint8_t* out_rows[kBlock];
  for (int y0 = 0; y0 < dst.rows; y0 += kBlock) {
    // E.g. 13 output rows: the block at y0 = 0 has 8 valid rows; the block at y0 = 8 has 5, and
    // slots 5..7 reread row 12.
    const int valid = std::min(kBlock, dst.rows - y0);
    for (int r = 0; r < kBlock; ++r) {
      // Rows past the end repeat the last one; their results are dropped.
      const int y = y0 + std::min(r, valid - 1);
      in_rows[r] = src.ptr<uint8_t>(y_first + y);
      out_rows[r] = dst.ptr<uint8_t>(y);
    }
    transpose_in(in_rows, in_len, T);
    switch (C) {
      case 1: convolve_block<1>(T, kx, dst.cols, O); break;
      case 2: convolve_block<2>(T, kx, dst.cols, O); break;
      case 3: convolve_block<3>(T, kx, dst.cols, O); break;
      default: convolve_block<4>(T, kx, dst.cols, O); break;
    }
    transpose_out(O, out_len, out_rows, valid);
  }
}

#endif  // ZANTREL_HAVE_AVX2_PATH

}  // namespace

void force_plain_loops(bool on) {
#if defined(ZANTREL_HAVE_AVX2_PATH)
  plain_only = on;
#endif
}

void horizontal_pass(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
#if defined(ZANTREL_HAVE_AVX2_PATH)
  // Both paths produce the same bytes; the choice only sets speed.
  if (use_avx2()) return horizontal_avx2(src, y_first, kx, dst);
#endif
  horizontal_plain(src, y_first, kx, dst);
}

void vertical_pass(const cv::Mat& src, int shift, const Kernel& ky, cv::Mat& dst) {
  // The vertical weights apply alike to every byte of a row, so channels are flattened into one
  // run of bytes.
  const int len = dst.cols * dst.channels();
  std::vector<const uint8_t*> rows(ky.ksize);
  for (int yy = 0; yy < dst.rows; ++yy) {
    // When the horizontal pass ran, src is the intermediate whose row 0 is source row `shift`;
    // e.g. lo = 37 and shift = 30 read intermediate rows 7 onward. With shift 0, src is the
    // original picture.
    const int first = ky.lo[yy] - shift;
    // rows is sized ksize, and n never exceeds ksize, so only the first n entries are filled and
    // read for this output row.
    for (int t = 0; t < ky.n[yy]; ++t) rows[t] = src.ptr<uint8_t>(first + t);
    const int32_t* k = &ky.w[static_cast<std::size_t>(yy) * ky.ksize];
#if defined(ZANTREL_HAVE_AVX2_PATH)
    if (use_avx2()) {
      vertical_row_avx2(rows.data(), k, ky.n[yy], len, dst.ptr<uint8_t>(yy));
      continue;
    }
#endif
    vertical_row_plain(rows.data(), k, ky.n[yy], 0, len, dst.ptr<uint8_t>(yy));
  }
}

}  // namespace zantrel::imaging::detail
