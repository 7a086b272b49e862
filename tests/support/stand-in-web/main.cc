// The stand-in search engines and result pages as a program, for end-to-end
// tests of the window: prints the routes text for SORVI_TEST_WEB_ROUTES on
// one line, then serves until its standard input closes. A line "requests"
// on its input prints the requests so far on one line, tab-separated.
//
//   stand-in-web [--delay-ms N]   the first engine holds each answer N ms
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/stand_in_web.h"

int main(int argc, char** argv) {
  using zedevared_uzo::testing::StandInWeb;
  std::chrono::milliseconds delay{0};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--delay-ms") delay = std::chrono::milliseconds(std::stoi(argv[i + 1]));
  }
  StandInWeb web;
  const std::vector<zedevared_uzo::testing::FixtureResult> results = {
      {"Gold price today - Stand-in News", "http://pages.example/gold", "Gold trades higher on the stand-in market"},
      {"Gold market report", "http://pages.example/report", "A weekly report on gold and silver"},
  };
  web.set_brave({200, "text/html; charset=utf-8", zedevared_uzo::testing::brave_fixture(results), delay});
  web.set_duckduckgo({200, "text/html; charset=utf-8", zedevared_uzo::testing::duckduckgo_fixture(results)});
  const std::string article =
      "<html><body><article><p>The stand-in market reports that gold traded higher today, with buyers returning "
      "after a quiet week and the price holding above its monthly average.</p></article></body></html>";
  web.set_page("/gold", {200, "text/html; charset=utf-8", article});
  web.set_page("/report", {200, "text/html; charset=utf-8", article});
  std::printf("%s\n", web.routes_text().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "requests") continue;
    std::string joined;
    for (const auto& r : web.requests()) joined += (joined.empty() ? "" : "\t") + r;
    std::printf("%s\n", joined.c_str());
    std::fflush(stdout);
  }
  return 0;
}
