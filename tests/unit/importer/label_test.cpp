/*
 * Pins how a client's name and e-mail are recovered from the comments of an imported peer
 * configuration. One table feeds single comment texts to LabelOfComment; the other feeds PeerLabel
 * the comment texts above a peer together with the one on its head. Both pass the optional result
 * through Show, so each expected value is one plain string.
 */
#include "importer/label.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::importer {
namespace {

// The separator is written even when the e-mail is empty, so a bare name shows as "laptop | " with
// its trailing blank. "(none)" means no label at all, which keeps the two outcomes apart.
std::string Show(const std::optional<Label>& label) {
  if (!label) return "(none)";
  return label->name + " | " + label->email;
}

// The text of a comment is what follows its first "#".
TEST(LabelTest, CommentForms) {
  struct Case {
    const char* comment;
    const char* label;
  };
  const Case cases[] = {
      {" laptop", "laptop | "},
      {"laptop   ", "laptop | "},
      {"## Client laptop", "laptop | "},
      {" client Anna's phone", "Anna's phone | "},
      {"## begin laptop ###", "laptop | "},
      {"## end laptop ###", "(none)"},
      {" endpoint-box", "endpoint-box | "},
      {" Client", "Client | "},
      {" laptop / anna@example.org / Updated: 2024-03-02 10:00:05.5 +0000 UTC / Created: "
       "2024-03-01 09:15:42.123456789 +0000 UTC",
       "laptop | anna@example.org"},
      {" laptop /  / Updated: 2024-03-02 10:00:05 +0000 UTC / Created: 2024-03-02 10:00:05 +0000 "
       "UTC",
       "laptop | "},
      // A name may hold " / "; the e-mail cannot hold a blank.
      {" home / office / a@b.c / Updated: x / Created: y", "home / office | a@b.c"},
      {" a / b", "a / b | "},
      {"", "(none)"},
      {"####", "(none)"},
      {"[Peer]", "(none)"},
      {" PublicKey = yJ8b2Y8zWpgJQXu7Q5B50FR82i8PxXgQxbQRpMUnXxM=", "(none)"},
      {"allowedips=10.0.0.2/32", "(none)"},
      {" note: x = y", "note: x = y | "},
  };
  for (const Case& c : cases) {
    // The table leaves out the first "#", so the failure message puts it back: "## end laptop ###"
    // is reported as "### end laptop ###", the way it stands in a configuration.
    EXPECT_EQ(Show(LabelOfComment(c.comment)), c.label) << "#" << c.comment;
  }
}

TEST(LabelTest, NearestNameAfterAnyCommentedOutPeer) {
  struct Case {
    const char* what;
    // Comment texts in file order, so the last entry is the nearest to the peer: {" office", "
    // laptop"} must give laptop.
    std::vector<std::string> above;
    const char* head;
    const char* label;
  };
  const Case cases[] = {
      {"the nearest line names it", {" office", " laptop"}, "", "laptop | "},
      {"an empty comment line between", {" laptop", ""}, "", "laptop | "},
      {"a disabled peer above the name",
       {" old phone", "[Peer]", "PublicKey = x", "AllowedIPs = 10.0.0.9/32", " laptop"},
       "",
       "laptop | "},
      {"a disabled peer right above: its name is not this peer's",
       {" old phone", "[Peer]", "PublicKey = x", "AllowedIPs = 10.0.0.9/32"},
       "",
       "(none)"},
      {"the head's own comment when nothing above names it",
       {"[Peer]", "PublicKey = x"},
       " tablet",
       "tablet | "},
      {"the line above wins over the head's comment", {" laptop"}, " tablet", "laptop | "},
      {"the end of the block before, then the begin of this one",
       {"## end phone ###", "## begin laptop ###"},
       "",
       "laptop | "},
      {"nothing", {}, "", "(none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(PeerLabel(c.above, c.head)), c.label) << c.what;
  }
}

}  // namespace
}  // namespace corvane::importer
