/*
 * Decides whether the front of a receive buffer holds one whole TLS record, only part of one, or
 * bytes that cannot be TLS. Each header field is judged as soon as its byte is present, so bad
 * input is rejected before its length arrives.
 */
#include "platform/tls/record.h"

namespace crv::platform::tls {

RecordFrame FrameRecord(std::string_view input) {
  RecordFrame frame;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
  if (input.empty()) return frame;
  const std::uint8_t type = byte(0);
  if (type < 20 || type > 23) {
    frame.kind = RecordFrame::Kind::kMalformed;
    return frame;
  }
  frame.type = static_cast<RecordType>(type);
  if (input.size() >= 2 && byte(1) != 3) {
    frame.kind = RecordFrame::Kind::kMalformed;
    return frame;
  }
  if (input.size() < kRecordHeaderSize) return frame;
  // The body length is big-endian in header bytes 3 and 4. For example, 0x17 0x03 0x03 0x00 0x20
  // gives a body of 32 bytes, so the frame size is 37. With only 36 bytes present the frame stays
  // incomplete.
  const std::size_t body = (static_cast<std::size_t>(byte(3)) << 8) | byte(4);
  if (body > kMaxRecordBody) {
    frame.kind = RecordFrame::Kind::kMalformed;
    return frame;
  }
  if (input.size() < kRecordHeaderSize + body) return frame;
  frame.kind = RecordFrame::Kind::kComplete;
  frame.size = kRecordHeaderSize + body;
  return frame;
}

}  // namespace crv::platform::tls
