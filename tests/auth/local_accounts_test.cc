// Password hashing of the local accounts, and the rules of new passwords and names.
#include "auth/local_accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meritbook::auth {
namespace {

TEST(PasswordHasherTest, HashesAreArgon2idAndVerifyOnlyTheirPassword) {
  PasswordHasher hasher(1);
  auto hash = hasher.Hash("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message;
  // The prefix records the cost in the hash itself: version 19, 19456 KiB (19 MiB) of memory, two
  // passes, one lane. Changing the hasher's cost changes this text.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_EQ(hash->find("correct"), std::string::npos);
  auto again = hasher.Hash("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "each hash has a salt of its own";

  struct Row {
    const char* label;
    std::string hash;
    std::string password;
    bool matches;
  };
  // The NUL row is 23 bytes long: the 21 of the right password, a NUL and an "x". Code that
  // stopped at the NUL would accept it, so the whole length must reach the hash function.
  const std::vector<Row> rows = {
      {"right", *hash, "correct horse battery", true},
      {"wrong", *hash, "correct horse batterz", false},
      {"empty", *hash, "", false},
      {"a NUL inside", *hash, std::string("correct horse battery\0x", 23), false},
      {"not argon2id", "$argon2i$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", "x", false},
      {"no hash", "", "", false},
      {"plain text", "correct horse battery", "correct horse battery", false},
  };
  for (const Row& row : rows) {
    auto ok = hasher.Verify(row.hash, row.password);
    // A mismatch and an unreadable stored hash both come back as a value of false; an error result
    // is kept apart from them, as when the hasher is busy.
    ASSERT_TRUE(ok) << row.label;
    EXPECT_EQ(*ok, row.matches) << row.label;
  }
  EXPECT_LE(hasher.PeakRunning(), 1u);
}

// Beyond the running hashes and the queue, a hash is refused at once.
TEST(PasswordHasherTest, RefusesWhenTheQueueIsFull) {
  // One slot and a queue of zero: while the slot is taken, another call has nowhere to wait and
  // fails instead of blocking the test.
  PasswordHasher hasher(1, 0);
  {
    // The ticket occupies the slot until the end of this block. The hash after the block succeeds
    // only because destroying the ticket gives the slot back.
    std::optional<PasswordHasher::Ticket> held = hasher.Acquire();
    ASSERT_TRUE(held);
    auto refused = hasher.Hash("correct horse battery");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, models::ErrorCode::kBusy);
    EXPECT_EQ(refused.error().message, kHashingBusy);
    // Verify draws on the same slots as Hash. The check is on the result, not on the bool inside
    // it, so a mere mismatch would not pass here.
    auto verify = hasher.Verify("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA", "x");
    EXPECT_FALSE(verify);
  }
  EXPECT_TRUE(hasher.Hash("correct horse battery")) << "the slot is free again";
  PasswordHasher machine;
  EXPECT_GE(machine.slots(), 1u);
  // The default queue grows with the slots: 8 slots would let 32 more hashes wait.
  EXPECT_EQ(machine.queue(), 4 * machine.slots());
}

TEST(LocalAccountRulesTest, NewPasswords) {
  std::string cyrillic10, cyrillic129;
  for (int i = 0; i < 10; ++i) cyrillic10 += "ж";
  for (int i = 0; i < 129; ++i) cyrillic129 += "ж";
  struct Row {
    const char* label;
    std::string password;
    bool allowed;
  };
  // Ten and 128 are the inclusive ends of the allowed length. The login name has 11 characters, so
  // its length is fine and only its equality with the name refuses it; that comparison respects
  // case, hence the capitals pass.
  const std::vector<Row> rows = {
      {"nine", "123456789", false},
      {"ten", "1234567890", true},
      {"ten letters of two bytes", cyrillic10, true},
      {"128", std::string(128, 'a'), true},
      {"129", std::string(129, 'a'), false},
      {"129 letters of two bytes", cyrillic129, false},
      {"the login name", "ivanov.ivan", false},
      {"the login name in capitals", "IVANOV.IVAN", true},
  };
  for (const Row& row : rows) {
    models::Status s = CheckNewPassword("ivanov.ivan", row.password);
    EXPECT_EQ(s.has_value(), row.allowed) << row.label;
    if (!s) {
      EXPECT_EQ(s.error().code, models::ErrorCode::kInvalidArgument) << row.label;
    }
  }
}

TEST(LocalAccountRulesTest, NamesIdsAndRoles) {
  EXPECT_TRUE(CheckLoginName("ivanov.ivan@example.org"));
  EXPECT_TRUE(CheckLoginName("иванов"));
  // Besides the empty name, each entry holds a blank or a control character. The last ends in a
  // no-break space, U+00A0, which is two bytes in UTF-8, so a test for ASCII blanks alone would
  // miss it.
  for (std::string_view bad : std::vector<std::string_view>{"", "two words", "tab\there", "line\n",
                                                            "\x7f", "nbsp\xc2\xa0"}) {
    EXPECT_FALSE(CheckLoginName(bad)) << bad;
  }
  EXPECT_FALSE(CheckLoginName(std::string(65, 'a')));
  EXPECT_TRUE(CheckUserId("123456"));
  // The last id has 21 digits, more than an unsigned 64-bit integer can hold, whose maximum has
  // 20.
  for (std::string_view bad : {"", "12a", "-1", "123456789012345678901"}) {
    EXPECT_FALSE(CheckUserId(bad)) << bad;
  }
  for (std::string_view role : {"student", "tutor", "admin"}) EXPECT_TRUE(IsRole(role));
  EXPECT_FALSE(IsRole("dean"));

  // The role sets the record as the built-in account of that kind carries it.
  struct Row {
    const char* role;
    const char* code;
    const char* tutor;
    const char* admin;
  };
  // An admin carries the tutor's Code and Tutor values as well, and differs from a tutor only in
  // Admin being "1".
  for (const Row& row :
       {Row{"student", "0", "0", "0"}, Row{"tutor", "4", "3", "0"}, Row{"admin", "4", "3", "1"}}) {
    models::Account a;
    a.VyID = "7";
    a.Role = row.role;
    a.Fio = "Имя";
    models::User u = UserOfAccount(a);
    EXPECT_EQ(u.VyID, "7");
    EXPECT_EQ(u.VyFio, "Имя");
    EXPECT_EQ(u.Code, row.code) << row.role;
    EXPECT_EQ(u.Tutor, row.tutor) << row.role;
    EXPECT_EQ(u.Admin, row.admin) << row.role;
    EXPECT_EQ(u.Faculty, "0") << row.role;
    EXPECT_EQ(u.VyGt, "") << "no study attributes";
  }
}

}  // namespace
}  // namespace meritbook::auth
