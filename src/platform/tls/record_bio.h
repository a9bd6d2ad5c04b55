// The BIO an OpenSSL connection reads its records from and writes its output
// to. Input is exactly what the context hands it (one whole record at a
// time); when that is used up OpenSSL is told to retry later, which is how it
// learns that the next record has not arrived. Output goes straight into the
// caller's buffer: a fixed span when encrypting into a record buffer, a
// growing string for handshake tokens.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <string>

namespace crv::platform::tls {

class RecordBio {
 public:
  RecordBio();
  ~RecordBio();
  RecordBio(const RecordBio&) = delete;
  RecordBio& operator=(const RecordBio&) = delete;

  // The BIO (nullptr when it could not be made). The owner of the SSL object
  // takes its own reference.
  BIO* bio() const { return bio_; }

  void SetSource(const char* data, std::size_t size) {
    in_ = data;
    inSize_ = size;
    inPos_ = 0;
  }
  std::size_t SourceLeft() const { return inSize_ - inPos_; }
  void ClearSource() { SetSource(nullptr, 0); }

  // Output goes to `fixed` while it has room, the rest to `grow`.
  void SetSink(char* fixed, std::size_t capacity, std::string* grow) {
    fixed_ = fixed;
    fixedCapacity_ = capacity;
    fixedUsed_ = 0;
    grow_ = grow != nullptr ? grow : &spill_;
  }
  void SetSink(std::string& grow) { SetSink(nullptr, 0, &grow); }
  // Back to the spill string, which collects output nobody asked for.
  void ResetSink() { SetSink(nullptr, 0, nullptr); }
  std::size_t FixedUsed() const { return fixedUsed_; }
  std::string& spill() { return spill_; }

 private:
  static const BIO_METHOD* Method();
  static int Write(BIO* bio, const char* data, int size);
  static int Read(BIO* bio, char* data, int size);
  static long Ctrl(BIO* bio, int cmd, long num, void* ptr);
  static int Destroy(BIO* bio);

  BIO* bio_ = nullptr;
  const char* in_ = nullptr;
  std::size_t inSize_ = 0;
  std::size_t inPos_ = 0;
  char* fixed_ = nullptr;
  std::size_t fixedCapacity_ = 0;
  std::size_t fixedUsed_ = 0;
  std::string spill_;
  std::string* grow_ = &spill_;
};

// Points a RecordBio's output at a string for one operation.
class SinkScope {
 public:
  SinkScope(RecordBio& bio, std::string& out) : bio_(bio) { bio_.SetSink(out); }
  SinkScope(RecordBio& bio, char* fixed, std::size_t capacity) : bio_(bio) {
    bio_.SetSink(fixed, capacity, nullptr);
  }
  ~SinkScope() {
    bio_.ResetSink();
    bio_.ClearSource();
  }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  RecordBio& bio_;
};

}  // namespace crv::platform::tls
