#include "core/error_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/json.h"

namespace zedevared_uzo::codes {
namespace {

// The front end keeps the list of codes it must have a text for in
// ui/src/api/error-codes.json. It must equal the codes the native side can
// send. RZ_WRITE_ERROR_CODES=1 writes the list there instead of comparing.
TEST(ErrorCodesTest, FrontEndListMatchesTheNativeCodes) {
  std::set<std::string> native(kAllCodes.begin(), kAllCodes.end());
  ASSERT_EQ(native.size(), kAllCodes.size()) << "a code is listed twice";
  for (const auto& code : native) {
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
        << code;
  }
  Json expected = Json::array();
  for (const auto& code : native) expected.push_back(code);

  if (const char* write = std::getenv("RZ_WRITE_ERROR_CODES"); write && std::string(write) == "1") {
    std::ofstream(RZ_UI_ERROR_CODES) << expected.dump(2) << "\n";
    GTEST_SKIP() << "wrote " << RZ_UI_ERROR_CODES;
  }
  std::ifstream in(RZ_UI_ERROR_CODES);
  ASSERT_TRUE(in) << RZ_UI_ERROR_CODES;
  std::stringstream text;
  text << in.rdbuf();
  const Json listed = Json::parse(text.str());
  std::set<std::string> front_end;
  for (const auto& code : listed) front_end.insert(code.get<std::string>());
  EXPECT_EQ(front_end, native) << "run the core tests with RZ_WRITE_ERROR_CODES=1 to rewrite the list";
}

}  // namespace
}  // namespace zedevared_uzo::codes
