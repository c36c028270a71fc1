// Prints the Content-Security-Policy header the program sends with its
// settings page: the context is built from the program's own embedded page
// assets, as at start-up, and the policy comes from the same function the
// shell serves it with. The browser tests serve the page under this text.
#include <cstdio>

#include "manifest/generated_context.hpp"

extern const ostrel::EmbeddedFile ostrel_desktop_pages[];
extern const unsigned long ostrel_desktop_pages_count;

int main() {
  using namespace ostrel::manifest;
  Context ctx;
  generated_context(ctx, Assets::from_embedded(ostrel_desktop_pages, ostrel_desktop_pages_count));
  const auto policy = served_policy(ctx);
  if (!policy) {
    std::fputs("no content security policy\n", stderr);
    return 1;
  }
  std::printf("%s\n", policy->c_str());
  return 0;
}
