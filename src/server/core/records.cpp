#include "server/core/records.h"

namespace zantrel::server {

RecognitionPool& Records::export_readers() {
  std::call_once(export_readers_once_,
                 [this] { export_readers_ = std::make_unique<RecognitionPool>(2, idle_release_); });
  return *export_readers_;
}

}  // namespace zantrel::server
