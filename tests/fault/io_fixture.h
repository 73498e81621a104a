// What the I/O fault tests share: a directory with a message and an old key, the operations of
// the library that read and write files, their undisturbed results, and what must hold after each
// whether or not it failed.
#ifndef DKIM_TESTS_FAULT_IO_FIXTURE_H_
#define DKIM_TESTS_FAULT_IO_FIXTURE_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "fault/io_seam.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_io {

// Larger than one read block of the message reader, so the body takes several reads and copies.
extern const std::string kMessage;

enum class Op { kSignNamed, kSignInPlace, kSignToPipe, kSavePrivKey, kValidate, kSignFields, kVerifyMessage };
inline constexpr Op kEveryOp[] = {Op::kSignNamed, Op::kSignInPlace, Op::kSignToPipe, Op::kSavePrivKey,
                                  Op::kValidate,  Op::kSignFields,  Op::kVerifyMessage};
const char* opName(Op op);

// One directory with the files an operation starts from, and the operation itself.
class IoFixture {
 public:
  IoFixture();

  const std::string& dir() const { return dir_.path(); }
  const std::string& reference() const { return reference_; }

  // Back to the starting files: the message and an old key.
  void reset();

  int sign(const char* out, uint32_t flags = 0);

  // The field dkimSignFields makes, as text into fields_ ("" on failure).
  int signFields();

  // dkimVerifyMessage of the signed message: the call's result, or its one signature's.
  int verifyMessage();

  // Runs `op` and returns its result, the seam armed with `plan` (when given) around the library
  // call alone, so the test's own I/O is never counted; a pipe's output is drained into `piped`.
  int run(Op op, const dkim_fault::IoPlan* plan, std::string* piped);

  void prepare(Op op);

  // What must hold after `op` gave `result`, whether or not a call failed; "" when all does.
  std::string check(Op op, int result, const std::string& piped);

 private:
  dkim_test::TempDir dir_;
  dkim::UniquePtr<EVP_PKEY> key_;
  dkim::UniquePtr<EVP_PKEY> newKey_;
  std::string oldKeyText_;
  std::string reference_;
  std::string fields_;
  std::string referenceFields_;
};

}  // namespace dkim_io

#endif  // DKIM_TESTS_FAULT_IO_FIXTURE_H_
