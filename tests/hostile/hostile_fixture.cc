#include "hostile/hostile_fixture.h"

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "hostile/hostile_calls.h"
#include "support/test_util.h"

namespace dkim_hostile {

namespace {

class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  bool write(std::string_view bytes) override {
    out_->append(bytes);
    return true;
  }

 private:
  std::string* out_;
};

}  // namespace

HostileKeys HostileTest::keys_;

void HostileTest::SetUpTestSuite() {
  keys_.main = dkim_test::fixturePrivateKey("rsa2048.pem").release();
  keys_.junk = dkim_test::fixturePrivateKey("rsa1024.pem").release();
  // OpenSSL's first-use set-up runs here, not in the children under their limits: a whole
  // verification of a small message of the same making.
  dkim_test::TempDir dir;
  std::string message;
  const HostileMessage small = manySignatures(keys_, 2);
  StringSink sink(&message);
  small.whole()(sink);
  EXPECT_EQ(callFirstSignature(dir.write("warm.eml", message).c_str(), keys_)[0], DKIM_OK);
  EXPECT_EQ(callEverySignature(dir.file("warm.eml").c_str(), keys_, 0)[kFirstResult], DKIM_OK);
}

void HostileTest::TearDownTestSuite() {
  dkimFreeKey(keys_.main);
  dkimFreeKey(keys_.junk);
  keys_ = HostileKeys{};
}

}  // namespace dkim_hostile
