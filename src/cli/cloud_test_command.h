#pragma once
// cmd_test_api: sends image files, one request each, to the maker's cloud
// recognition service and prints the plates it reads; with `list_models` it
// prints instead which model names the service takes.
//
// No sub-command of za-anpr runs it: other code calls it with an argument
// record holding
//   list_models  flag (absent counts as false): print the catalogue only
//   input        list of image paths, sent in this order
//   detector     one of the five 640p fp32 generation-14 detector names
//   ocr          one of the ten fp32 generation-14/15 recogniser names
//   region       region alias sent to the service (none: "univ")
//   json         results file for the answers (none: no file)
//
// The service and its account are configuration, never built in:
//   ZANTREL_CLOUD_ANPR_URL      the recognition address (https, or http to a
//                               loopback address: the key goes nowhere else)
//   ZANTREL_CLOUD_ANPR_USER_ID  the account's user id
//   ZANTREL_CLOUD_ANPR_API_KEY  the account's API key
// Redirects are not followed. Everything is printed; per-image failures
// are reported on the image's line and the next image follows.
#include "cli/argparse.h"

namespace zantrel::cli {

void cmd_test_api(const Namespace& args);

}  // namespace zantrel::cli
