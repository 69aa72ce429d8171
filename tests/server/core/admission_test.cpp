// The server's recognition bounds: pixels in flight and requests waiting,
// each with a fair share per client address.
#include <gtest/gtest.h>

#include <optional>

#include "fixtures/crafted_pictures.h"
#include "fixtures/errors.h"
#include "server/core/recognition_admission.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

// Whether taking the hold was refused as busy, with the bound's text.
template <class Take>
std::optional<std::string> refusal(Take&& take, std::optional<RecognitionAdmission::Hold>* kept = nullptr) {
  try {
    auto hold = take();
    if (kept) kept->emplace(std::move(hold));
    return std::nullopt;
  } catch (const RecognitionBusy& e) {
    return e.what();
  }
}

}  // namespace

TEST(RecognitionAdmission, PixelsInFlightAreBoundedWithAFairSharePerAddress) {
  RecognitionAdmission admission;
  admission.set_limits({.pixels_in_flight = 100, .waiting_requests = 4});
  const auto pixels = [&](const char* client, int64_t n) { return [&admission, client, n] { return admission.hold_pixels(client, n); }; };

  std::optional<RecognitionAdmission::Hold> a_first, b_first, a_again;
  // One address's first picture only needs room, even past half the budget.
  EXPECT_EQ(refusal(pixels("127.0.0.2", 60), &a_first), std::nullopt);
  // Another's does not fit in what is left; a smaller one does.
  EXPECT_EQ(refusal(pixels("127.0.0.3", 50)), "Server busy: too many picture pixels in flight; retry later");
  EXPECT_EQ(refusal(pixels("127.0.0.3", 40), &b_first), std::nullopt);
  EXPECT_EQ(admission.pixels_held(), 100);
  // Pictures that take no pixels (no picture, or refused at their header)
  // are never held back.
  EXPECT_EQ(refusal(pixels("127.0.0.4", 0)), std::nullopt);
  // Room again, but an address holding some already gets at most half.
  b_first.reset();
  EXPECT_EQ(admission.pixels_held(), 60);
  EXPECT_NE(refusal(pixels("127.0.0.2", 10)), std::nullopt);
  EXPECT_EQ(refusal(pixels("127.0.0.3", 40)), std::nullopt);  // held and given back at once
  // Given back when the hold ends, moved holds only once.
  RecognitionAdmission::Hold moved = std::move(*a_first);
  a_first.reset();
  EXPECT_EQ(admission.pixels_held(), 60);
  moved = RecognitionAdmission::Hold();
  EXPECT_EQ(admission.pixels_held(), 0);
  EXPECT_EQ(refusal(pixels("127.0.0.2", 100), &a_again), std::nullopt);
}

TEST(RecognitionAdmission, WaitingRequestsAreBoundedWithAFairSharePerAddress) {
  RecognitionAdmission admission;
  admission.set_limits({.pixels_in_flight = 100, .waiting_requests = 4});
  const auto enter = [&](const char* client) { return [&admission, client] { return admission.enter(client); }; };
  const std::string busy = "Server busy: too many requests waiting for recognition; retry later";

  std::vector<std::optional<RecognitionAdmission::Hold>> held(4);
  EXPECT_EQ(refusal(enter("127.0.0.2"), &held[0]), std::nullopt);
  EXPECT_EQ(refusal(enter("127.0.0.2"), &held[1]), std::nullopt);
  EXPECT_EQ(refusal(enter("127.0.0.2")), busy);  // its half of four
  EXPECT_EQ(refusal(enter("127.0.0.3"), &held[2]), std::nullopt);
  EXPECT_EQ(refusal(enter("127.0.0.3"), &held[3]), std::nullopt);
  EXPECT_EQ(admission.requests_waiting(), 4);
  EXPECT_EQ(refusal(enter("127.0.0.4")), busy);  // full
  held[0].reset();
  EXPECT_EQ(refusal(enter("127.0.0.4")), std::nullopt);
  EXPECT_EQ(admission.requests_waiting(), 3);
}

TEST(RecognitionAdmission, PixelsComeFromThePictureHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    int64_t pixels;
  };
  const Case cases[] = {
      {"GIF screen", testkit::gif_claiming(13000, 13000), 169'000'000},
      {"PNG header", testkit::png_claiming(9000, 9000), 81'000'000},
      {"over the single-picture limit", testkit::png_claiming(20000, 20000), 0},
      {"no picture", "0123456789", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RecognitionAdmission::pixels_of(c.bytes), c.pixels) << c.what;
}
