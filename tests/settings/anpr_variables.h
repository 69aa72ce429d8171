#pragma once
// The ANPR_ variables the settings read (the rows of the settings table that
// have one), for tests that run with none of them in force.
#include <vector>

#include "settings/schema.h"

namespace zantrel::testkit {

inline const std::vector<const char*> kAnprVariables = [] {
  std::vector<const char*> out;
  for (const settings::SettingRow& row : settings::kSettingRows)
    if (row.variable) out.push_back(row.variable);
  return out;
}();

}  // namespace zantrel::testkit
