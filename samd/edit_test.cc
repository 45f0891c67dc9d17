/*
 * Checks the parsing of edit arguments on its own, then whole edits and additions against a sample
 * database. The parser tests need no file and compare exact error texts. The fixture tests each
 * get a database of their own in a temporary directory, change it through ParseEditFields and
 * EditDatabase, and read the result back over a new connection, so they see only what was
 * committed.
 */
#include "samd/edit.h"

#include <gtest/gtest.h>

#include "samd/database.h"
#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::SampleDatabase;
using testing::TempDir;

TEST(EditFields, Parsing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Length limits are tried at the edge: a last name of 21 letters passes and one of 22 fails.
  // K1A0B has five characters but is neither five digits nor a full postal code.
  const Case cases[] = {
      {{"first=Ada", "LAST=Example", "middle=q"}, ""},
      {{"class=e"}, ""},
      {{"class="}, ""},
      {{"class=EX"},
       "class: one letter (T G A E N P, C club, M military, R RACES; B H D Canadian)"},
      {{"class=1"}, "class: one letter (T G A E N P, C club, M military, R RACES; B H D Canadian)"},
      {{"zip=00011"}, ""},
      {{"zip=00011-2222"}, ""},
      {{"zip=k1a 0b1"}, ""},
      {{"zip=K1A0B"}, "zip: 5 or 9 digits, or a Canadian postal code"},
      {{"zip=0001"}, "zip: 5 or 9 digits, or a Canadian postal code"},
      {{"zip=0001a"}, "zip: 5 or 9 digits, or a Canadian postal code"},
      {{"last=" + std::string(21, 'L')}, ""},
      {{"last=" + std::string(22, 'L')}, "last: at most 21 characters"},
      {{"first=" + std::string(12, 'F')}, "first: at most 11 characters"},
      {{"middle=QQ"}, "middle: at most 1 character"},
      {{"address=" + std::string(36, 'A')}, "address: at most 35 characters"},
      {{"city=" + std::string(21, 'C')}, "city: at most 20 characters"},
      {{"state=ZQZ"}, "state: at most 2 characters"},
      {{"first=A\tB"}, "first: control characters are not allowed"},
      {{"birth=1961"}, ""},
      {{"birth=02/15/1961"}, ""},
      {{"birth=02/30/1961"}, "birth: \"02/30/1961\" is not a date MM/DD/YYYY or a year YYYY"},
      {{"expires=07/04/2031"}, ""},
      {{"expires=07/04/2093"}, "expires: the record holds years 1993 to 2092 only"},
      {{"expires=2031"}, "expires: \"2031\" is not a date MM/DD/YYYY"},
      {{"licensed=03/01/1979"}, ""},
      {{"licensed=03/01/2005"}, "licensed: the record holds years 1900 to 1999 only"},
      {{"previous=qc3old"}, ""},
      {{"previous=QA1AAA"}, "previous: a call cannot be its own previous call"},
      {{"previous=NOT A CALL"}, "previous: \"NOT A CALL\" is not a call sign"},
      {{"colour=red"},
       "unknown field \"colour\" (fields: class first middle "
       "last address city state zip birth expires licensed "
       "previous)"},
      {{"first"}, "\"first\" is not FIELD=VALUE"},
      {{"=x"}, "\"=x\" is not FIELD=VALUE"},
      {{"first=A", "First=B"}, "first: given twice"},
      {{},
       "no FIELD=VALUE given (fields: class first middle last address city "
       "state zip birth expires licensed previous)"},
  };
  for (const Case& c : cases) {
    LocalEdit edit;
    // The case previous=QA1AAA depends on this: ParseEditFields compares the previous call with
    // the edit's own, and skips that when the own call is empty.
    edit.call = "QA1AAA";
    std::string error;
    const bool ok = ParseEditFields(c.args, &edit, &error);
    EXPECT_EQ(ok, c.error.empty()) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(error, c.error);
  }
}

TEST(EditFields, Values) {
  LocalEdit edit;
  edit.call = "QA1AAA";
  std::string error;
  ASSERT_TRUE(ParseEditFields({"first= Ada ", "class=e", "zip=00011-2222", "birth=1961",
                               "expires=07/04/2031", "previous=qc3old", "middle="},
                              &edit, &error))
      << error;
  EXPECT_EQ(edit.firstName, "Ada");
  EXPECT_EQ(edit.licenceClass, "E");
  EXPECT_EQ(edit.zip, "000112222");
  // A year alone is stored with month and day zero: 1961 times 10000.
  EXPECT_EQ(edit.birth, 19610000);
  EXPECT_EQ(edit.expires, 20310704);
  EXPECT_EQ(edit.previousCall, "QC3OLD");
  // An empty value and a missing field have to stay apart: middle= gives a present, empty string
  // that clears the column, while the last name and the licensed date, not mentioned, stay absent
  // and keep theirs.
  EXPECT_EQ(edit.middleInitial, "");
  EXPECT_FALSE(edit.lastName.has_value());
  EXPECT_FALSE(edit.licensed.has_value());
}

TEST(EditFields, CallArgument) {
  std::string call, error;
  EXPECT_TRUE(ParseCallArgument(" qa1aaa ", &call, &error));
  EXPECT_EQ(call, "QA1AAA");
  EXPECT_FALSE(ParseCallArgument("QA1AAAA", &call, &error));
  EXPECT_EQ(error, "\"QA1AAAA\" is not a call sign (1 to 6 letters and digits)");
  EXPECT_FALSE(ParseCallArgument("", &call, &error));
}

class EditDatabaseTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the marks and rows that one test
  // writes are not there for the next.
  void SetUp() override { db_ = SampleDatabase(dir_); }

  // Opens and closes its own connection, so that no read lock is left over to make a later Edit
  // busy. It uses EXPECT because ASSERT returns without a value and does not compile in a function
  // that returns one.
  SamRecord Find(const std::string& call, bool* found) {
    Database d;
    std::string error;
    SamRecord r;
    EXPECT_TRUE(OpenForLookups(db_, &d, &error)) << error;
    EXPECT_TRUE(FindRecord(d, call, &r, found, &error)) << error;
    CloseDatabase(&d);
    return r;
  }
  std::string Meta(const std::string& key) {
    Database d;
    std::string error, value;
    EXPECT_TRUE(OpenForLookups(db_, &d, &error)) << error;
    EXPECT_TRUE(ReadMeta(d, key, &value, &error));
    CloseDatabase(&d);
    return value;
  }
  // The call goes in before parsing, as the check of the previous call needs it. A false result
  // can come from the parser or from the database, with the text in `*error` either way.
  bool Edit(const std::string& call, const std::vector<std::string>& fields, bool add,
            std::string* error) {
    LocalEdit edit;
    edit.call = call;
    std::string done;
    if (!ParseEditFields(fields, &edit, error)) return false;
    return EditDatabase(db_, edit, add, &done, error);
  }

  TempDir dir_;
  std::string db_;
};

TEST_F(EditDatabaseTest, EditMarksTheCall) {
  std::string error;
  ASSERT_TRUE(Edit("QA1AAA", {"first=Adelaide", "licensed=03/01/1979"}, false, &error)) << error;
  bool found = false;
  const SamRecord r = Find("QA1AAA", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.firstName, "Adelaide");
  // The edit gave no last name, so the sample's own value must survive the COALESCE.
  EXPECT_EQ(r.lastName, "EXAMPLE");
  EXPECT_EQ(r.licensed, 19790301);
  EXPECT_EQ(r.editMark, kEditedMark);
  // The licensed date given above goes with the first-licensed bit. The add test gives a birth
  // date instead and expects the birth-date bit without this one.
  EXPECT_EQ(Meta("features"),
            std::to_string(kFirstLicensedFeature | kExpiryFeature | kCallChangeFeature));
  // A later edit keeps the earlier one's fields.
  ASSERT_TRUE(Edit("QA1AAA", {"city=Elsewhere"}, false, &error)) << error;
  const SamRecord again = Find("QA1AAA", &found);
  EXPECT_EQ(again.firstName, "Adelaide");
  EXPECT_EQ(again.city, "Elsewhere");
}

TEST_F(EditDatabaseTest, AddMarksTheCallAsAdded) {
  std::string error;
  ASSERT_TRUE(Edit(
      "QX0NEW", {"last=Newcomer", "first=Nell", "class=T", "previous=QA1AAA", "birth=04/01/1990"},
      true, &error))
      << error;
  bool found = false;
  SamRecord r = Find("QX0NEW", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.lastName, "Newcomer");
  EXPECT_EQ(r.licenceClass, "T");
  // Not given, so the insert has put empty text there.
  EXPECT_EQ(r.zip, "");
  EXPECT_EQ(r.editMark, kAddedMark);
  EXPECT_EQ(Meta("features"),
            std::to_string(kBirthDateFeature | kExpiryFeature | kCallChangeFeature));
  // Editing an added call keeps it added.
  ASSERT_TRUE(Edit("QX0NEW", {"city=Mockton"}, false, &error)) << error;
  r = Find("QX0NEW", &found);
  EXPECT_EQ(r.city, "Mockton");
  // The second edit has kind 1; the mark stays 3 through the CASE in the update.
  EXPECT_EQ(r.editMark, kAddedMark);
  // Its previous call now leads to it, though QA1AAA itself is held.
  Database d;
  ASSERT_TRUE(OpenForLookups(db_, &d, &error));
  std::string newCall;
  ASSERT_TRUE(FindNewCall(d, "QA1AAA", &newCall, &error));
  EXPECT_EQ(newCall, "");
  CloseDatabase(&d);
}

TEST_F(EditDatabaseTest, WrongCommandForTheCall) {
  std::string error;
  EXPECT_FALSE(Edit("QZ9ZZZ", {"first=X"}, false, &error));
  EXPECT_EQ(error, "QZ9ZZZ is not in the database (samd add adds it)");
  EXPECT_FALSE(Edit("QA1AAA", {"first=X"}, true, &error));
  EXPECT_EQ(error, "QA1AAA is already in the database (samd edit changes it)");
  // Starts as true, so that the check below proves that the lookup cleared it.
  bool found = true;
  Find("QZ9ZZZ", &found);
  EXPECT_FALSE(found);
  // Mark 0 shows that the refused add left the row untouched.
  EXPECT_EQ(Find("QA1AAA", &found).editMark, 0);
}

// While a reader holds the database, as an import holds the one it
// replaces, an edit gives up cleanly instead of being lost.
TEST_F(EditDatabaseTest, BusyDatabaseChangesNothing) {
  Database reader;
  std::string error;
  ASSERT_TRUE(OpenForLookups(db_, &reader, &error)) << error;
  ASSERT_TRUE(RenewSnapshot(reader, &error)) << error;
  std::string value;
  ASSERT_TRUE(ReadMeta(reader, "edition", &value, &error));
  // The reader must still be open here; it is closed only after the edit has been refused.
  EXPECT_FALSE(Edit("QA1AAA", {"first=Busy"}, false, &error));
  EXPECT_EQ(error, db_ + " is busy (an import may be running); nothing was changed");
  CloseDatabase(&reader);
  bool found = false;
  EXPECT_EQ(Find("QA1AAA", &found).firstName, "ADA");
}

TEST(EditDatabase, NeedsASamdDatabase) {
  TempDir dir;
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.firstName = "X";
  std::string done, error;
  EXPECT_FALSE(EditDatabase(dir.File("none.db"), edit, false, &done, &error));
  // rfind with position 0 can match only at the start, so this tests how the message begins and
  // leaves the rest open.
  EXPECT_EQ(error.rfind("cannot open " + dir.File("none.db"), 0), 0u) << error;
}

}  // namespace
}  // namespace samd
