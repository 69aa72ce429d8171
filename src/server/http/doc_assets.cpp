#include "server/http/doc_assets.h"

// Each file is placed in read-only data by the assembler (.incbin); the
// paths come from the build (ZANTREL_ASSET_*). A zero byte follows each so
// that an empty file still has an address.
#define ZANTREL_EMBED(sym, file)                                   \
  __asm__(".section .rodata\n"                                     \
          ".balign 16\n"                                           \
          ".hidden " #sym "_begin\n"                               \
          ".hidden " #sym "_end\n"                                 \
          ".globl " #sym "_begin\n"                                \
          ".globl " #sym "_end\n" #sym "_begin:\n"                 \
          ".incbin \"" file "\"\n" #sym "_end:\n"                  \
          ".byte 0\n"                                              \
          ".previous\n");                                          \
  extern "C" const char sym##_begin[];                             \
  extern "C" const char sym##_end[];

ZANTREL_EMBED(zantrel_swagger_ui_bundle_js, ZANTREL_ASSET_SWAGGER_UI_BUNDLE_JS)
ZANTREL_EMBED(zantrel_swagger_ui_css, ZANTREL_ASSET_SWAGGER_UI_CSS)
ZANTREL_EMBED(zantrel_favicon_png, ZANTREL_ASSET_FAVICON_PNG)
ZANTREL_EMBED(zantrel_redoc_standalone_js, ZANTREL_ASSET_REDOC_STANDALONE_JS)

namespace zantrel::web::assets {
namespace {
std::string_view span(const char* begin, const char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}
}  // namespace

std::string_view swagger_ui_bundle_js() {
  return span(zantrel_swagger_ui_bundle_js_begin, zantrel_swagger_ui_bundle_js_end);
}
std::string_view swagger_ui_css() { return span(zantrel_swagger_ui_css_begin, zantrel_swagger_ui_css_end); }
std::string_view favicon_png() { return span(zantrel_favicon_png_begin, zantrel_favicon_png_end); }
std::string_view redoc_standalone_js() {
  return span(zantrel_redoc_standalone_js_begin, zantrel_redoc_standalone_js_end);
}

}  // namespace zantrel::web::assets
