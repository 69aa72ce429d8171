#pragma once
#include <chrono>
#include <string>

namespace zantrel {

// Local time in ISO form "YYYY-MM-DDTHH:MM:SS[.ffffff]", the fraction left
// out when the microseconds are zero (time below a microsecond is dropped).
std::string iso_local(std::chrono::system_clock::time_point t);
std::string iso_now();

// Local time as "%H:%M:%S".
std::string clock_hms(std::chrono::system_clock::time_point t);

}  // namespace zantrel
