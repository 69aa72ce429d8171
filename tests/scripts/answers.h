#pragma once
// Whether anything still answers HTTP at a loopback address: the script
// tests ask it of the servers and model services the scripts start and stop.
#include <chrono>
#include <exception>
#include <string>

#include "net/http_client.h"

namespace zantrel::testkit {

inline bool answers(const std::string& url) {
  using namespace std::chrono_literals;
  try {
    http::send({.url = url, .connect_timeout = 2s, .read_timeout = 2s});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zantrel::testkit
