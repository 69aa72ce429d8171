#pragma once
// The on-device vehicle-attribute client: asks a vision-language model served
// by llama.cpp's llama-server on this machine about the vehicle around each
// plate, one chat request per plate.
//
// Two modes, fixed at construction:
//   attached  server_url is given (even empty): the client talks to that
//             server and starts, checks and owns nothing;
//   owning    no server_url: the client obtains the two model files
//             (model_files.h), picks a port, looks up the program
//             (server_bin.h), starts llama-server as its child in a session
//             of its own and returns once GET /health answers 200.
//
// The child: standard output and error go to /dev/null, standard input,
// environment and working folder are ours; every other descriptor is closed
// and the signal mask and dispositions are reset (process.h). close() stops
// it: SIGTERM to its process group (the child leads it from the start), up
// to 15 s, then SIGKILL to the group and up to 5 s more; the child alone is
// signalled when its group is gone. A child that has ended is reaped and
// never signalled again. Any failure of the constructor after the child
// started stops it. Every successfully constructed client is stopped at
// normal process exit (in the process that created it, not in a fork)
// unless it was closed or destroyed before.
//
// Thread safety: enrich() reads only fields fixed at construction and holds
// no lock; any number of threads may call it on one client at once (the
// server, started with one slot, answers one request at a time). close() may
// race with the exit hook and with itself: the child sits behind a small
// mutex. close() does not wait for enrich() calls in flight; they fail like
// any call to a server that is gone.
#include <opencv2/core.hpp>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "imaging/picture.h"
#include "pipeline/model_api.h"

namespace zantrel {

// Construction parameters, by name with designated initialisers:
//   za_anpr_mmc_local client({.server_url = "http://127.0.0.1:8080"});
// "owning" marks parameters that attached mode ignores.
struct MmcLocalOptions {
  // owning: the language-model and projector files; none or empty: obtained
  // through mmc_local::_resolve_file (kLlmFile, kMmprojFile).
  std::optional<std::string> model_path{};
  std::optional<std::string> mmproj_path{};
  // Given (even empty): attached mode with this base address.
  std::optional<std::string> server_url{};
  // owning: the override handed to the program lookup.
  std::optional<std::string> server_bin{};
  int64_t n_gpu_layers = 99;     // owning: -ngl
  int64_t ctx = 4096;            // owning: -c
  std::string host = "127.0.0.1";  // owning: --host and the host of server_url
  std::optional<int> port{};     // owning: --port; none or 0 picks a free port
  double startup_timeout = 180.0;  // owning: seconds to wait for /health
  double mmc_expand = 12.0;      // crop margin in box widths/heights
  int target_long = 1280;        // long side of every picture sent
  int max_new_tokens = 160;
  int jpeg_quality = 90;
  // owning, files obtained through _resolve_file: their expected SHA-256,
  // the model-hub endpoint to try, whether downloads may be tried.
  std::optional<std::string> sha256_llm{};
  std::optional<std::string> sha256_mmproj{};
  std::optional<std::string> hf_endpoint{};
  bool allow_download = true;
  // owning: how long close() waits for the program to end after SIGTERM,
  // then after SIGKILL (seconds).
  double term_wait = 15.0;
  double kill_wait = 5.0;
};

class za_anpr_mmc_local : public VehicleAttributeClient {
 public:
  using Options = MmcLocalOptions;

  // Blocks until the client is usable (owning: files obtained, server
  // ready). Errors, unchanged from where they arise:
  //   ValueError   mmc_expand not finite or beyond the integer range;
  //   FileNotFoundError / RuntimeError / OsError of _resolve_file;
  //   OsError      no free port, or the child cannot be started;
  //   FileNotFoundError "llama-server not found: <program>";
  //   RuntimeError "llama-server exited early (code N)" (N = -signal when
  //                a signal ended it);
  //   TimeoutError "llama-server not ready within 180.0s" (the child has
  //                been stopped).
  explicit za_anpr_mmc_local(const Options& options = {});
  // close() with any failure swallowed; also leaves the exit-hook list.
  ~za_anpr_mmc_local() override;
  za_anpr_mmc_local(const za_anpr_mmc_local&) = delete;
  za_anpr_mmc_local& operator=(const za_anpr_mmc_local&) = delete;

  // One chat request per query, in order. `image` is H x W x 3 BGR (8-bit);
  // `queries` a list of mappings whose "ltrb" (four fractions of the width
  // and height) marks the plate; a query without one (absent, null, empty)
  // sends the whole picture. Answer:
  //   {"results": [14 mmc_ keys per query], "mmc_model_sec", "mmc_request_sec",
  //    "mmc_backend": "local"}
  // A reply whose content holds no readable JSON object gives that query
  // every default. Anything else that fails ends the call with its error:
  // ValueError for the image or a box (inverted, not finite, out of range),
  // TypeError / IndexError for a malformed query, RuntimeError "llama-server
  // not reachable: ..." / "llama-server request failed: ..." / "llama-server
  // answered HTTP N", ValueError for a reply that is not JSON, KeyError /
  // IndexError / TypeError for a reply without choices[0].message.content.
  Json enrich(const cv::Mat& image, const Json& queries) override;

  // Stops the owned child if it still runs and forgets it; does nothing for
  // an attached client or a second time. Throws only what it cannot handle:
  // an OsError of a signal, or TimeoutError when the child outlives SIGKILL
  // by 5 s (the child is then kept, and a later close() tries again).
  void close() override;

  // One chat request for one picture: (content of choices[0].message, as
  // the reply gave it; seconds from sending to the parsed reply). The
  // picture is shrunk (bicubic) when its long side exceeds _target_long.
  std::pair<Json, double> _generate(const imaging::Picture& picture) const;
  // The request body _generate sends for a picture (shrink, JPEG, base64,
  // JSON).
  std::string _request_body(const imaging::Picture& picture) const;

  // The pid of the child held in _proc, none when there is none.
  std::optional<pid_t> _proc_pid() const;

  std::string server_url;    // base address, no trailing "/"
  std::optional<int> port;   // owning mode only
  bool _owns = false;
  std::string _prompt;
  int64_t _expand10 = 120;
  int _target_long = 1280;
  int _max_tok = 160;
  int _jpeg_q = 90;

 private:
  void _spawn(const std::string& server_bin, const std::string& llm, const std::string& mmproj, int64_t ngl,
              int64_t ctx, const std::string& host, int port, double timeout);
  void _wait_ready(double timeout);

  struct ChildSlot;
  std::unique_ptr<ChildSlot> _proc;
};

namespace mmc_local {

// The instruction sent with every picture.
extern const std::string_view kPrompt;

// The seven attributes asked for, in the order of the answer's keys.
inline constexpr std::array<std::string_view, 7> _FIELDS = {"make",  "model",        "color",       "type",
                                                             "plate", "plate_nation", "vehicle_side"};

// The picture around a plate box (fractions of the width and height): the
// box widened on each side by expand10/10 of its own width (left, right) or
// height (top, bottom), at least one pixel each, cut at the picture's
// edges, then resized (Lanczos) so its long side is target_long. An empty
// crop gives the whole picture. ValueError for an inverted crop or a value
// that is not finite or beyond the integer range.
imaging::Picture _expand_crop(const imaging::Picture& picture, const std::array<double, 4>& ltrb, int64_t expand10,
                              int target_long);

// The JSON object from the first "{" through the last "}" of the text.
// ValueError "empty" for null or "", "no json" without such a pair, the JSON
// reader's ValueError when it is not JSON; TypeError for a value that is
// neither text nor null.
Json _extract_json(const Json& text);

// The 14 mmc_ entries from a model's object (see enrich).
Json _to_mmc(const Json& d);

// A TCP port that was free on 127.0.0.1 (bound with port 0, then released).
int _free_port();

}  // namespace mmc_local
}  // namespace zantrel
