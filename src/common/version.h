#pragma once
// The package version text.
#ifndef ZANTREL_VERSION
#define ZANTREL_VERSION "0.0.0"
#endif

namespace zantrel {
inline const char* package_version() { return ZANTREL_VERSION; }
}  // namespace zantrel
