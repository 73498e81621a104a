// Composing the DKIM-Signature field: header selection, tag folding, the whole field and b=.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;

// The bytes of a HeaderNameList, its closing empty name included.
std::string listBytes(const char* list) {
  // Steps from name to name until it stands on an empty one. For "From\0To\0\0" `end` moves to
  // offsets 5 and 8, and the result is 8 + 1 = 9 bytes.
  const char* end = list;
  while (*end != '\0') end += std::strlen(end) + 1;
  return std::string(list, static_cast<size_t>(end - list) + 1);
}

// Builds the layout that listBytes reads: each name with its NUL, then one more NUL. {"From",
// "To"} gives 9 bytes, and no names at all give a single NUL.
std::string nameBlock(const std::vector<const char*>& names) {
  std::string block;
  for (const char* name : names) {
    block += name;
    block += '\0';
  }
  return block + '\0';
}

// Adds the fields at the end, so the list has the order in which they are written in the test. A
// failed ASSERT leaves only this helper, not the calling test.
void fillList(HeaderList* list, const std::vector<const char*>& fields) {
  for (const char* field : fields) {
    ASSERT_EQ(headerListInsert(list, kHeaderListEnd, std::strlen(field), field), 1);
  }
}

// Only the length matters to the folding tests: "bh=" and 44 characters make a tag of 47.
const char kBodyHash[] = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";  // 44 characters

// Checks which names end up in h=. A plain name is taken when the message has such a field, a name
// with "+" even when it has none, and From is appended when the selection has not produced it in
// any letter case.
TEST(SigSelectHeadersTest, PicksForcedAndPresentNamesAndAlwaysFrom) {
  struct Case {
    const char* name;
    const char* selection;
    // -1 reads the text up to its NUL; other values cap the number of characters read. With 4,
    // "+From,To" becomes "+Fro", which forces the name "Fro" and still leaves From to be appended.
    int32_t length;
    std::vector<const char*> fields;
    std::string names;
  };
  const std::vector<const char*> common = {"From: a@example.com\r\n", "To: b@example.com\r\n", "Date: Mon, 1 Jan 2024\r\n",
                       "Subject: hi\r\n"};
  // DKIM-Signature is the exception to forcing. A message with two such fields gets the name at
  // most twice, so the third request in the last case is dropped in spite of its "+".
  const Case cases[] = {
      {"default, common fields", DKIM_DEFAULT_HEADERS, -1, common, nameBlock({"From", "Subject", "Date", "To"})},
      {"default, no Subject field", DKIM_DEFAULT_HEADERS, -1, {"From: a\r\n", "To: b\r\n"},
       nameBlock({"From", "Subject", "To"})},
      {"default, only Received", DKIM_DEFAULT_HEADERS, -1, {"Received: x\r\n"}, nameBlock({"From", "Subject"})},
      {"From appended last", "To,Cc", -1, {"To: b\r\n"}, nameBlock({"To", "From"})},
      {"empty text", "", -1, common, nameBlock({"From"})},
      {"a + alone", "+", -1, common, nameBlock({"From"})},
      {"From in lower case counts", "from", -1, common, nameBlock({"from"})},
      {"forced FROM keeps its case", "+FROM", -1, {}, nameBlock({"FROM"})},
      {"Fromage is not From", "Fromage,To", -1, {"To: b\r\n", "Fromage: x\r\n"},
       nameBlock({"Fromage", "To", "From"})},
      {"absent Fromage", "Fromage,To", -1, {"To: b\r\n"}, nameBlock({"To", "From"})},
      {"separator runs act as one", " ,To , ;\t:Cc;", -1, {"To: b\r\n", "Cc: c\r\n"},
       nameBlock({"To", "Cc", "From"})},
      {"a name twice", "To:To", -1, {"To: b\r\n"}, nameBlock({"To", "To", "From"})},
      {"case of the text, fields found ignoring case", "to,SUBJECT,reply-to", -1,
       {"To: b\r\n", "Subject: s\r\n", "Reply-To: r\r\n"}, nameBlock({"to", "SUBJECT", "reply-to", "From"})},
      {"forced but absent", "+X-Missing,X-Other", -1, {}, nameBlock({"X-Missing", "From"})},
      {"length cuts the text", "+To,+Cc", 3, {}, nameBlock({"To", "From"})},
      {"length cuts inside a name", "+From,To", 4, {}, nameBlock({"Fro", "From"})},
      {"zero length", "+To", 0, {}, nameBlock({"From"})},
      {"NUL ends the text within the length", "+To\0+Cc", 7, {}, nameBlock({"To", "From"})},
      // One more DKIM-Signature would be the new signature field itself when the message is verified.
      {"forced DKIM-Signature, none in the message", "+DKIM-Signature:To", -1, {"To: b\r\n"},
       nameBlock({"To", "From"})},
      {"DKIM-Signature as often as the message has it", "+dkim-signature:DKIM-Signature:+DKIM-Signature", -1,
       {"DKIM-Signature: v=1\r\n", "To: b\r\n", "DKIM-Signature: v=1\r\n"},
       nameBlock({"dkim-signature", "DKIM-Signature", "From"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderListOwner owner;
    fillList(&owner.list, c.fields);
    // The names come out in the order and letter case of the selection text, not those of the
    // message.
    const UniqueChars names(sigSelectHeaders(c.length, c.selection, &owner.list));
    ASSERT_NE(names, nullptr);
    // Comparing the whole block, closing empty name included, also catches a missing or doubled
    // terminator. Escaping makes the NULs visible in a failure message.
    EXPECT_EQ(escapeBytes(listBytes(names.get())), escapeBytes(c.names));
  }
}

TEST(SigSelectHeadersTest, DefaultTextOnAMessageWithEveryField) {
  HeaderListOwner owner;
  // The fields stand in exactly the reverse of the expected order, so a result that followed the
  // message would be noticed. Received is present but is not part of the default selection.
  fillList(&owner.list, {"Received: r\r\n", "List-Archive: 1\r\n", "List-Owner: 1\r\n", "List-Post: 1\r\n",
                         "List-Subscribe: 1\r\n", "List-Unsubscribe: 1\r\n", "List-Help: 1\r\n", "List-Id: 1\r\n",
                         "References: 1\r\n", "In-Reply-To: 1\r\n", "Resent-Cc: 1\r\n", "Resent-To: 1\r\n",
                         "Resent-From: 1\r\n", "Resent-Date: 1\r\n", "Cc: 1\r\n", "To: 1\r\n", "Date: 1\r\n",
                         "Subject: 1\r\n", "Reply-To: 1\r\n", "From: 1\r\n"});
  const UniqueChars names(sigSelectHeaders(-1, DKIM_DEFAULT_HEADERS, &owner.list));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(escapeBytes(listBytes(names.get())),
            escapeBytes(nameBlock({"From", "Reply-To", "Subject", "Date", "To", "Cc", "Resent-Date", "Resent-From",
                                   "Resent-To", "Resent-Cc", "In-Reply-To", "References", "List-Id", "List-Help",
                                   "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner",
                                   "List-Archive"})));
  // Selecting names must leave the `used` marks alone, because the same list is still to be
  // searched for the fields themselves.
  for (uint32_t i = 0; i < owner.list.count; ++i) EXPECT_EQ(owner.list.fields[i]->used, 0) << "no field marked";
}

// A tag goes behind "; " when the line then has at most 75 columns, otherwise behind ";" on a new
// line that starts with a space. From column 40 a tag of 33 characters fits, as 40 + 2 + 33 = 75,
// and one of 34 moves. A fresh line holds 1 + 74.
TEST(SigAppendTagTest, FoldsAtSeventyFiveColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::string tag;
    std::string appended;
    // The column after the call, counted from the start of the last line with its leading space.
    // The next tag's placement depends on it.
    int32_t column;
  };
  const std::string first47 = "DKIM-Signature: v=1; q=dns/txt; c=simple/simple";
  // At 101 characters this is too long for one line. The first line ends after "Resent-To:" at
  // column 70, since "Resent-Cc:" would bring it to 80; the rest ends at column 33.
  const std::string h101 =
      "h=From:Reply-To:Subject:Date:To:Cc:Resent-Date:Resent-From:Resent-To:Resent-Cc:In-Reply-To:References";
  const std::string x40(40, 'x');
  const std::string x101(101, 'x');
  // As a bh= value this needs three lines: 71 characters behind "bh=", then 74, then the last 2. A
  // base64 value may be cut at any character, while h= breaks only behind a colon and d= is not
  // cut at all.
  const std::string b64(147, 'A');
  // Longer than a line by itself, so it shows that a header name is kept whole even when the line
  // then exceeds 75 columns.
  const std::string name80 = "X-" + std::string(78, 'N');
  const Case cases[] = {
      {"short tag stays on the line", first47, "a=rsa-sha256", "; a=rsa-sha256", 61},
      {"tag that exactly fills its line", x40, "d=" + std::string(31, 'e'), "; d=" + std::string(31, 'e'), 75},
      {"one character more moves", x40, "d=" + std::string(32, 'e'), ";\r\n d=" + std::string(32, 'e'), 35},
      {"74 characters fit a fresh line", x40, "d=" + std::string(72, 'e'), ";\r\n d=" + std::string(72, 'e'), 75},
      {"h= breaks only after a colon", x40, h101,
       ";\r\n h=From:Reply-To:Subject:Date:To:Cc:Resent-Date:Resent-From:Resent-To:\r\n"
       " Resent-Cc:In-Reply-To:References",
       33},
      {"short h= keeps the plain rules", first47, "h=From:To", "; h=From:To", 58},
      {"h= name longer than a line stays whole", x40, "h=" + name80 + ":To:Cc",
       ";\r\n h=" + name80 + ":\r\n To:Cc", 6},
      {"h= of 75 characters", x40, "h=" + std::string(60, 'A') + ":" + std::string(12, 'B'),
       ";\r\n h=" + std::string(60, 'A') + ":\r\n " + std::string(12, 'B'), 13},
      {"long bh= cut every 74", x40, "bh=" + b64,
       ";\r\n bh=" + b64.substr(0, 71) + "\r\n " + b64.substr(71, 74) + "\r\n " + b64.substr(145), 3},
      {"bh= of 75 characters", x40, "bh=" + std::string(72, 'A'),
       ";\r\n bh=" + std::string(71, 'A') + "\r\n A", 2},
      {"long d= is never cut", x40, "d=" + x101, ";\r\n d=" + x101, 104},
      {"after an overlong line the next tag moves", std::string(120, 'y'), "s=x", ";\r\n s=x", 4},
      {"empty start", "", "v=1", "; v=1", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextBuilder text;
    ASSERT_TRUE(textAppend(&text, c.text));
    // The caller keeps the column. These starting texts have no line break, so it equals their
    // length.
    int32_t column = static_cast<int32_t>(c.text.size());
    ASSERT_TRUE(sigAppendTag(&text, &column, "%s", c.tag.c_str()));
    EXPECT_EQ(escapeBytes(textView(text)), escapeBytes(c.text + c.appended));
    EXPECT_EQ(column, c.column);
    // The terminator has to follow the text after each append, because the buffer is also read as
    // a C string.
    EXPECT_EQ(text.data[text.length], '\0');
  }
}

TEST(SigAppendTagTest, FormatsWithoutASizeLimit) {
  TextBuilder text;
  int32_t column = 0;
  const std::string domain(5000, 'd');
  ASSERT_TRUE(sigAppendTag(&text, &column, "d=%s; %llu", domain.c_str(), 18446744073709551615ull));
  EXPECT_EQ(textView(text), ";\r\n d=" + domain + "; 18446744073709551615");
  // The leading space, "d=", 5000 characters, then "; " with the 20 digits of the largest 64-bit
  // number: 1 + 2 + 5000 + 22 = 5025. The tag moves to a new line even from column 0, because it
  // does not fit there.
  EXPECT_EQ(column, static_cast<int32_t>(1 + 2 + domain.size() + 22));
}

// The defaults describe one ordinary field, and a case changes just the members it is about.
// `names` is a std::string because composing needs a writable block.
struct ComposeArgs {
  uint32_t flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
  std::string names = nameBlock({"From", "Subject", "Date", "To"});
  const char* bodyHash = kBodyHash;
  uint64_t bodyLength = DKIM_NO_LIMIT;
  const char* domain = "example.com";
  const char* identity = nullptr;
  const char* selector = "selector";
  int64_t now = 0;
};

// Takes its arguments by value, since the composer is given a writable pointer to the name block.
// The block may be altered during the call but has to be back to its old bytes afterwards, or a
// caller could not use the names again.
std::string compose(ComposeArgs args) {
  TextBuilder text;
  // Text already in the builder must be replaced, not extended: the expected fields begin with
  // "DKIM-Signature:".
  EXPECT_TRUE(textAppend(&text, "left over"));
  const std::string before = args.names;
  EXPECT_TRUE(sigComposeHeaderAt(&text, args.flags, args.names.data(), args.bodyHash, args.bodyLength, args.domain,
                                 args.identity, args.selector, args.now));
  EXPECT_EQ(escapeBytes(args.names), escapeBytes(before)) << "the name list is restored byte for byte";
  EXPECT_EQ(text.data[text.length], '\0');
  return std::string(textView(text));
}

TEST(SigComposeHeaderTest, WritesEveryTagInOrder) {
  const std::string bh = std::string("bh=") + kBodyHash;
  struct Case {
    const char* name;
    ComposeArgs args;
    std::string field;
  };
  std::vector<Case> cases;
  // The default layout in columns: c= ends at 49 and a= at 63, so the 47-character bh= moves. It
  // ends at 48 and d= at 63, so h= moves as well; h= ends at 23 and s= at 35. b= then starts a new
  // line although it would fit, which gives sigAppendB a fixed starting column.
  cases.push_back({"four-line example", {},
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs simple;
  simple.flags = 0;
  cases.push_back({"flags 0", simple,
                   "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs relaxedHeader;
  relaxedHeader.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1;
  cases.push_back({"relaxed header, sha1", relaxedHeader,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/simple; a=rsa-sha1;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs relaxedBody;
  // The length tag depends on `bodyLength` alone, so DKIM_FL_KEEP_LENGTH together with
  // DKIM_NO_LIMIT writes no l=.
  relaxedBody.flags = DKIM_FL_RELAXED_BODY | DKIM_FL_KEEP_LENGTH | DKIM_FL_OVERWRITE | DKIM_FL_DOT_STUFFED;
  cases.push_back({"relaxed body, flags that change nothing here", relaxedBody,
                   "DKIM-Signature: v=1; q=dns/txt; c=simple/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs limited;
  // Zero is a real limit and is written as l=0; the tag is left out for DKIM_NO_LIMIT.
  limited.bodyLength = 0;
  cases.push_back({"l=0", limited,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; l=0; s=selector;\r\n b="});
  // One below the marker is the largest value that can be written. `limited` can be changed here
  // because the case above holds its own copy.
  limited.bodyLength = DKIM_NO_LIMIT - 1;
  cases.push_back({"largest l=", limited,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; l=9223372036854775806; s=selector;\r\n b="});
  ComposeArgs stamped;
  stamped.flags |= DKIM_FL_TIMESTAMP;
  stamped.now = 1700000000;
  cases.push_back({"t= last", stamped,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector; t=1700000000;\r\n b="});
  // The first line is 47, 48 or 49 characters long: the longest bh= that still fits behind a=.
  ComposeArgs fill47;
  fill47.flags = 0;
  // 47 columns, 14 for "; a=rsa-sha256", 5 for "; bh=" and these 9 make exactly 75. Each first
  // line that is one longer leaves one character less, hence 8 and 7 in the next two cases.
  fill47.bodyHash = "123456789";
  cases.push_back({"bh= fills the line behind c=simple/simple", fill47,
                   "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256; bh=123456789;\r\n"
                   " d=example.com; h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs fill48;
  fill48.flags = DKIM_FL_RELAXED_HEADER;
  fill48.bodyHash = "12345678";
  cases.push_back({"bh= fills the line behind c=relaxed/simple", fill48,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/simple; a=rsa-sha256; bh=12345678;\r\n"
                   " d=example.com; h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs fill49;
  fill49.bodyHash = "1234567";
  cases.push_back({"bh= fills the line behind c=relaxed/relaxed", fill49,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256; bh=1234567;\r\n"
                   " d=example.com; h=From:Subject:Date:To; s=selector;\r\n b="});
  // With the 49-column first line, 49 + 14 + 5 + 8 = 76, one too many, so the whole bh= tag moves
  // and the tags behind it shift along.
  fill49.bodyHash = "12345678";
  cases.push_back({"one character more moves bh=", fill49,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n"
                   " bh=12345678; d=example.com; h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs withIdentity;
  // Space, ";" and "=" in the local part would disturb the tag list, so they are written as =20,
  // =3B and =3D. The "@" and the domain stay as they are.
  withIdentity.identity = "a b;c=d@mail.example.com";
  cases.push_back({"i= quoted-printable", withIdentity,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n i=a=20b=3Bc=3Dd@mail.example.com; h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs emptyIdentity;
  // An empty identity has the same effect as a null one.
  emptyIdentity.identity = "";
  cases.push_back({"empty identity gives no i=", emptyIdentity,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n h=From:Subject:Date:To; s=selector;\r\n b="});
  ComposeArgs emptyValues;
  // Unlike i=, the d= tag is written even when its value is empty. With From as the only name, all
  // tags from bh= to s= share one line of 72 columns.
  emptyValues.domain = "";
  emptyValues.names = nameBlock({"From"});
  cases.push_back({"empty domain", emptyValues,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=; h=From; s=selector;\r\n b="});
  ComposeArgs allFields;
  // The 19 default names need three lines for h=. The last of them ends at column 49, which leaves
  // room for s= behind it.
  allFields.names = nameBlock({"From", "Reply-To", "Subject", "Date", "To", "Cc", "Resent-Date", "Resent-From",
                               "Resent-To", "Resent-Cc", "In-Reply-To", "References", "List-Id", "List-Help",
                               "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive"});
  cases.push_back({"h= of the whole default list", allFields,
                   "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n " + bh +
                       "; d=example.com;\r\n"
                       " h=From:Reply-To:Subject:Date:To:Cc:Resent-Date:Resent-From:Resent-To:\r\n"
                       " Resent-Cc:In-Reply-To:References:List-Id:List-Help:List-Unsubscribe:\r\n"
                       " List-Subscribe:List-Post:List-Owner:List-Archive; s=selector;\r\n b="});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeBytes(compose(c.args)), escapeBytes(c.field));
  }
}

// Values far longer than a line must be neither truncated nor cut. Each goes on a line of its own,
// and the tag behind it starts another.
TEST(SigComposeHeaderTest, LongValuesAreWrittenWhole) {
  ComposeArgs args;
  const std::string domain(300, 'd');
  const std::string identity = std::string(200, '=') + "@" + domain;
  const std::string selector(260, 's');
  args.domain = domain.c_str();
  args.identity = identity.c_str();
  args.selector = selector.c_str();
  std::string encoded;
  // Each "=" takes three characters when encoded, so the 200 in the local part become 600; room
  // reckoned from the unencoded length would be too small.
  for (int i = 0; i < 200; ++i) encoded += "=3D";
  EXPECT_EQ(escapeBytes(compose(args)),
            escapeBytes("DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n bh=" +
                        std::string(kBodyHash) + ";\r\n d=" + domain + ";\r\n i=" + encoded + "@" + domain +
                        ";\r\n h=From:Subject:Date:To;\r\n s=" + selector + ";\r\n b="));
}

TEST(SigComposeHeaderTest, ReadsTheClockOnceForTimestamp) {
  std::string names = nameBlock({"From"});
  TextBuilder text;
  // The clock is read before and after the call, so the stamp can be checked as a range. Comparing
  // with one reading would fail whenever the second changes in between.
  const long long before = static_cast<long long>(std::time(nullptr));
  ASSERT_TRUE(sigComposeHeader(&text, DKIM_FL_TIMESTAMP, names.data(), kBodyHash, DKIM_NO_LIMIT, "example.com",
                               nullptr, "sel"));
  const long long after = static_cast<long long>(std::time(nullptr));
  const std::string field(textView(text));
  // A tag has a space in front of it whether it follows "; " or a fold, so this search works
  // wherever t= lands; the number starts 3 characters further on.
  const size_t at = field.find(" t=");
  ASSERT_NE(at, std::string::npos) << escapeBytes(field);
  const long long stamp = std::strtoll(field.c_str() + at + 3, nullptr, 10);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(field.substr(field.size() - 6), ";\r\n b=");

  // The same builder and name block are used again, so this also shows that the earlier t= does
  // not remain in the text.
  ASSERT_TRUE(sigComposeHeader(&text, 0, names.data(), kBodyHash, DKIM_NO_LIMIT, "example.com", nullptr, "sel"));
  EXPECT_EQ(std::string(textView(text)).find("t="), std::string::npos);
}

// The first line holds 72 characters because " b=" takes 3 of the 75 columns; later lines hold 74
// behind their leading space. A fold adds 3 bytes and the closing line end 2.
TEST(SigAppendBTest, FoldsTheValue72Then74) {
  struct Case {
    const char* name;
    size_t length;
    // For 344 characters there are four folds, as 72 + 3 * 74 = 294 leaves 50: 344 + 4 * 3 + 2 =
    // 358.
    size_t bytes;  // written behind "b="
  };
  const Case cases[] = {
      {"empty", 0, 2},        {"one line", 72, 74},     {"one more", 73, 78},
      {"1024-bit", 172, 180}, {"2048-bit", 344, 358},   {"4096-bit", 684, 713},
  };
  std::string value;
  // Consecutive lines begin with different letters, since neither 72 nor 74 is a multiple of 26. A
  // repeated or swapped piece therefore shows in the comparison.
  for (int i = 0; value.size() < 684; ++i) value += static_cast<char>('A' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b64 = value.substr(0, c.length);
    std::string expected;
    // Builds the expected text separately: the chunk is 72 once and 74 from then on, and a fold is
    // put before each piece but the first. An empty value leaves just the closing line end.
    for (size_t at = 0, chunk = 72; at < b64.size(); at += chunk, chunk = 74) {
      if (at != 0) expected += "\r\n ";
      expected += b64.substr(at, chunk);
    }
    expected += "\r\n";
    ASSERT_EQ(expected.size(), c.bytes);

    TextBuilder text;
    ASSERT_TRUE(textAppend(&text, "X: y;\r\n b="));
    ASSERT_TRUE(sigAppendB(&text, c.length, b64.c_str()));
    EXPECT_EQ(escapeBytes(textView(text)), escapeBytes("X: y;\r\n b=" + expected));
    // "X: y;" and its line end take 7 bytes, so the measuring starts at the space before "b=".
    size_t lineStart = 7;
    // Measures each line without its CR LF. The value ends with a line end, so the search also
    // reaches the last line before it finds nothing more.
    for (size_t crlf; (crlf = std::string(textView(text)).find("\r\n", lineStart)) != std::string::npos;
         lineStart = crlf + 2) {
      EXPECT_LE(crlf - lineStart, 75u) << "line at " << lineStart;
    }
  }
}

// Spells out the lines for a 256-byte signature, whose base64 has 344 characters: 72, three times
// 74, and 50. The offsets are written by hand instead of coming from a loop like the one in the
// test above.
TEST(SigAppendBTest, TwoThousandFortyEightBitLayout) {
  std::string b64;
  for (int i = 0; i < 344; ++i) b64 += "0123456789"[i % 10];
  TextBuilder text;
  ASSERT_TRUE(textAppend(&text, " b="));
  ASSERT_TRUE(sigAppendB(&text, b64.size(), b64.c_str()));
  EXPECT_EQ(escapeBytes(textView(text)),
            escapeBytes(" b=" + b64.substr(0, 72) + "\r\n " + b64.substr(72, 74) + "\r\n " + b64.substr(146, 74) +
                        "\r\n " + b64.substr(220, 74) + "\r\n " + b64.substr(294, 50) + "\r\n"));
}

// The field as composed and completed reads back through the tag reader: the h= names, the
// unfolded b=, and the blanked copy is exactly the composed text that the signer hashes.
TEST(SigComposeHeaderTest, ComposedFieldReadsBack) {
  ComposeArgs args;
  // The full list makes h= fold across several lines, so reading it back also tests that folds
  // inside the value are removed.
  args.names = nameBlock({"From", "Reply-To", "Subject", "Date", "To", "Cc", "Resent-Date", "Resent-From",
                          "Resent-To", "Resent-Cc", "In-Reply-To", "References", "List-Id", "List-Help",
                          "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive"});
  args.identity = "user@example.com";
  args.bodyLength = 1234;
  args.flags |= DKIM_FL_TIMESTAMP;
  args.now = 1700000000;
  const std::string composed = compose(args);
  std::string b64;
  // Runs through the whole base64 alphabet, "+" and "/" included, so that no character of a real
  // signature value is left untested.
  for (int i = 0; i < 344; ++i) b64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  TextBuilder text;
  ASSERT_TRUE(textAppend(&text, composed));
  ASSERT_TRUE(sigAppendB(&text, b64.size(), b64.c_str()));
  const std::string field(textView(text));

  char value[1024];
  // The reader returns the length of the value without its folds: 344, not the 358 bytes that
  // sigAppendB wrote.
  ASSERT_EQ(tagGetValue(field.c_str(), "b", sizeof value, value), 344);
  EXPECT_EQ(std::string(value), b64);
  const int hLength = tagGetValue(field.c_str(), "h", sizeof value, value);
  ASSERT_GT(hLength, 0);
  // Splitting the h= value at its colons must give back the same block of names that was composed,
  // closing empty name included.
  const UniqueChars names(tagSplitHeaderNames(static_cast<size_t>(hLength), value));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(escapeBytes(listBytes(names.get())), escapeBytes(args.names));
  EXPECT_EQ(tagGetValue(field.c_str(), "l", sizeof value, value), 4);
  EXPECT_EQ(tagGetValue(field.c_str(), "i", sizeof value, value), 16);
  EXPECT_EQ(tagListHasDuplicate(field.c_str()), 0);
  // Blanking removes the value of b= with its folds and closing line end, but leaves bh=
  // untouched. The signature is computed over the composed text, so a verifier that blanks the
  // field to anything else would hash different bytes.
  const UniqueChars blanked(sigBlankB(field.c_str()));
  ASSERT_NE(blanked, nullptr);
  EXPECT_EQ(escapeBytes(blanked.get()), escapeBytes(composed));
}

}  // namespace
}  // namespace dkim
