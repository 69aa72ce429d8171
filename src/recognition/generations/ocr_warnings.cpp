/*
 * Holds one process-wide warning handler behind a mutex; an empty handler means warnings go to
 * standard error.
 */
#include "recognition/generations/ocr_warnings.h"

#include <mutex>

#include <cstdio>

namespace zantrel::ocr {
namespace {

std::mutex g_mutex;
WarningHandler g_handler;

}  // namespace

WarningHandler set_warning_handler(WarningHandler handler) {
  std::lock_guard lock(g_mutex);
  std::swap(g_handler, handler);
  return handler;
}

void warn(const std::string& category, const std::string& text) {
  WarningHandler handler;
  {
    std::lock_guard lock(g_mutex);
    // The handler is copied under the lock and called outside it, so it may call
    // set_warning_handler or warn without deadlocking.
    handler = g_handler;
  }
  if (handler) {
    handler(category, text);
    return;
  }
  const std::string line = category + ": " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace zantrel::ocr
