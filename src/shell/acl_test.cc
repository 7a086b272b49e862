/*
 * Checks the permission decisions of the shell: which service requests are let through, how names
 * split into group and operation, and which addresses may be opened. acl_refusal and
 * opener_refusal return a refusal text or nothing, so std::nullopt stands for "allowed"
 * throughout. The cases compare whole texts, so a change of wording fails here as surely as a
 * change of grants. No state is shared between the tests.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::shell {
namespace {

TEST(AclTest, GrantsOnlyWhatThePageCalls) {
  struct Case {
    const char* command;
    std::optional<std::string> refusal;
  };
  // The three refusal texts mark how far the lookup got. "plugin:fs|read_file" fails on its group,
  // "plugin:dialog|nope" on its operation, and "plugin:app|name" is known but not granted.
  // Matching is by whole, case-sensitive name: download_and_install is granted while download is
  // not, and "Dialog" is no group. A name without "|" is answered as an operation not found.
  for (const Case& c : std::vector<Case>{
           {"plugin:app|version", std::nullopt},
           {"plugin:dialog|message", std::nullopt},
           {"plugin:dialog|open", std::nullopt},
           {"plugin:dialog|save", std::nullopt},
           {"plugin:opener|open_url", std::nullopt},
           {"plugin:process|restart", std::nullopt},
           {"plugin:resources|close", std::nullopt},
           {"plugin:updater|check", std::nullopt},
           {"plugin:updater|download_and_install", std::nullopt},
           {"plugin:updater|download", "Command plugin:updater|download not allowed by ACL"},
           {"plugin:log|log", std::nullopt},
           {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
           {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
           {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
           {"plugin:image|from_path", "Command plugin:image|from_path not allowed by ACL"},
           {"plugin:webview|toggle_devtools", "Command plugin:webview|toggle_devtools not allowed by ACL"},
           {"plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
           {"plugin:tray|new", "Command plugin:tray|new not allowed by ACL"},
           {"plugin:app|name", "Command plugin:app|name not allowed by ACL"},
           {"plugin:fs|read_file", "plugin fs not found"},
           {"plugin:shell|execute", "plugin shell not found"},
           {"plugin:Dialog|open", "plugin Dialog not found"},
           {"plugin:dialog|nope", "Command plugin:dialog|nope not found"},
           {"plugin:dialog", "Command plugin:dialog not found"},
           {"plugin:dialog|Open", "Command plugin:dialog|Open not found"},
       }) {
    EXPECT_EQ(acl_refusal(c.command, "main", true), c.refusal) << c.command;
  }
}

// Takes a request granted in the table above and changes one condition at a time. Either change
// alone refuses it, with the same text as an operation that was never granted.
TEST(AclTest, GrantsNeedTheAppOriginAndTheMainWindow) {
  EXPECT_EQ(acl_refusal("plugin:dialog|open", "main", false), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(acl_refusal("plugin:dialog|open", "other", true), "Command plugin:dialog|open not allowed by ACL");
}

TEST(AclTest, ServiceNames) {
  EXPECT_EQ(parse_service_name("get_settings"), std::nullopt);
  auto name = parse_service_name("plugin:dialog|open");
  // Stops the test here on an empty result, since the lines below dereference it.
  ASSERT_TRUE(name);
  EXPECT_EQ(name->group, "dialog");
  EXPECT_EQ(name->operation, "open");
}

TEST(AclTest, OpenerScope) {
  for (const char* ok :
       {"https://example.com/a?b", "http://x", "HTTPS://EXAMPLE.COM", "mailto:a@b.c", "tel:+9665", "Mailto:x"}) {
    EXPECT_EQ(opener_refusal(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "https:/x", "http:x",
                          "ftp://x", " https://x", "", "/home/user/a.pdf", "smb://host"}) {
    EXPECT_EQ(opener_refusal(bad), std::string("Not allowed to open url ") + bad) << bad;
  }
}

}  // namespace
}  // namespace zedevared_uzo::shell
