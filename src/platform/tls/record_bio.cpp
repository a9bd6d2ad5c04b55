#include "platform/tls/record_bio.h"

#include <algorithm>
#include <cstring>

namespace crv::platform::tls {

const BIO_METHOD* RecordBio::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "crv record");
    if (m != nullptr) {
      BIO_meth_set_write(m, &RecordBio::Write);
      BIO_meth_set_read(m, &RecordBio::Read);
      BIO_meth_set_ctrl(m, &RecordBio::Ctrl);
      BIO_meth_set_destroy(m, &RecordBio::Destroy);
    }
    return m;
  }();
  return method;
}

RecordBio::RecordBio() {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return;
  bio_ = BIO_new(method);
  if (bio_ == nullptr) return;
  BIO_set_data(bio_, this);
  BIO_set_init(bio_, 1);
}

RecordBio::~RecordBio() {
  if (bio_ == nullptr) return;
  // The SSL object may hold its reference a moment longer; it must not reach us.
  BIO_set_data(bio_, nullptr);
  BIO_free(bio_);
}

int RecordBio::Write(BIO* bio, const char* data, int size) {
  auto* self = static_cast<RecordBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self == nullptr || size < 0) return -1;
  auto n = static_cast<std::size_t>(size);
  const std::size_t room = self->fixedCapacity_ - self->fixedUsed_;
  // A write that does not fit whole goes whole to the growing side, so the
  // fixed buffer only ever holds complete records.
  if (self->fixed_ != nullptr && n <= room) {
    std::memcpy(self->fixed_ + self->fixedUsed_, data, n);
    self->fixedUsed_ += n;
  } else {
    self->grow_->append(data, n);
  }
  return size;
}

int RecordBio::Read(BIO* bio, char* data, int size) {
  auto* self = static_cast<RecordBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self == nullptr || size < 0) return -1;
  const std::size_t n = std::min(static_cast<std::size_t>(size), self->SourceLeft());
  if (n == 0) {
    // Nothing more now: the next record is the caller's to deliver.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, self->in_ + self->inPos_, n);
  self->inPos_ += n;
  return static_cast<int>(n);
}

long RecordBio::Ctrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<RecordBio*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return self != nullptr ? static_cast<long>(self->SourceLeft()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

int RecordBio::Destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

}  // namespace crv::platform::tls
