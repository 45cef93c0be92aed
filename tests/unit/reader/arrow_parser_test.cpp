#include "reader/morvelkast/arrow_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reader/ipc_fixtures.hpp"
#include "support/fault_points.hpp"

namespace {

using namespace ipc_fixtures;
using reader::morvelkast::arrow_parser::Lz4StreamDecoder;
using reader::morvelkast::arrow_parser::parse_arrow_ipc;
using test_support::ArmedFault;
using util::runtime::fault_points::Point;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kOpenFailed = "Failed to create Arrow IPC reader: ";
constexpr std::string_view kReadFailed = "Failed to read Arrow batches: ";

Batches sample_batches() { return {batch(0, 3), batch(3, 40), batch(43, 5)}; }

// The uncompressed stream of sample_batches().
Bytes sample_stream() { return ipc_stream(schema(), sample_batches()); }

// Length of the leading schema message of every stream of schema().
std::size_t schema_message_length() { return ipc_stream(schema(), {}).size() - 8; }

void expect_batches(const Result<reader::morvelkast::arrow_parser::RecordBatches>& got, const Batches& want) {
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE((*got)[i]->Equals(*want[i])) << "batch " << i;
}

void expect_failure(const Result<reader::morvelkast::arrow_parser::RecordBatches>& got, std::string_view prefix) {
  ASSERT_FALSE(got) << "decoded " << got->size() << " batches";
  EXPECT_EQ(got.error().code, kernel_error::ErrorCode::Internal);
  EXPECT_FALSE(got.error().retryable);
  EXPECT_THAT(got.error().message_text, StartsWith(std::string(prefix)));
}

// --- uncompressed streams ---

TEST(IpcParse, DecodesPlainStreamWithoutCopying) {
  auto input = buffer(sample_stream());
  auto got = parse_arrow_ipc(input, false);
  expect_batches(got, sample_batches());
  // The values of the first column point into the input bytes.
  const std::uint8_t* values = (*got)[1]->column(0)->data()->buffers[1]->data();
  EXPECT_GE(values, input->data());
  EXPECT_LT(values, input->data() + input->size());
}

TEST(IpcParse, SchemaOnlyStreamGivesNoBatches) {
  Bytes stream = ipc_stream(schema(), {});
  for (bool lz4 : {false, true}) {
    auto got = parse_arrow_ipc(buffer(lz4 ? lz4_frame(stream) : stream), lz4);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->empty());
  }
}

TEST(IpcParse, EmptyInputFailsToOpen) {
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4);
    expect_failure(parse_arrow_ipc(buffer({}), lz4), kOpenFailed);
  }
}

// Bodies that sit at an odd address are moved to aligned memory before use.
TEST(IpcParse, MisalignedInputIsRealigned) {
  Bytes shifted = concat({0}, sample_stream());
  auto whole = buffer(std::move(shifted));
  auto got = parse_arrow_ipc(arrow::SliceBuffer(whole, 1), false);
  expect_batches(got, sample_batches());
  for (const auto& b : *got) {
    auto address = reinterpret_cast<std::uintptr_t>(b->column(0)->data()->buffers[1]->data());
    EXPECT_EQ(address % alignof(std::int64_t), 0u);
  }
}

TEST(IpcParse, TruncatedPlainStreamFails) {
  Bytes stream = sample_stream();
  struct Case {
    std::size_t keep;
    std::string_view prefix;
  };
  const Case cases[] = {
      {3, kOpenFailed},
      {schema_message_length() / 2, kOpenFailed},
      {schema_message_length() + 20, kReadFailed},  // inside the first batch's message
      {stream.size() - 30, kReadFailed},            // inside the last batch's body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    expect_failure(parse_arrow_ipc(buffer(Bytes(stream.begin(), stream.begin() + c.keep)), false), c.prefix);
  }
}

// A batch that decodes but breaks Arrow's rules is refused, not handed out.
TEST(IpcParse, InvalidBatchIsRefused) {
  arrow::StringBuilder text;
  ASSERT_TRUE(text.Append(std::string("\xff\xfe", 2)).ok());
  auto bad_schema = arrow::schema({arrow::field("s", arrow::utf8())});
  auto bad = arrow::RecordBatch::Make(bad_schema, 1, {text.Finish().ValueOrDie()});
  Bytes stream = ipc_stream(bad_schema, {bad});
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4);
    auto got = parse_arrow_ipc(buffer(lz4 ? lz4_frame(stream) : stream), lz4);
    expect_failure(got, kReadFailed);
    if (!got) { EXPECT_THAT(got.error().message_text, HasSubstr("UTF8")); }
  }
}

// --- LZ4 frames ---

TEST(Lz4Frames, DecodeToTheSameBatchesAsThePlainStream) {
  Bytes plain = sample_stream();
  const std::size_t n = plain.size();
  const std::size_t head = schema_message_length();
  struct Case {
    std::string name;
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {"one frame", {}},
      {"three frames", {n / 3, 2 * n / 3}},
      {"cut inside the schema message", {head / 2}},
      {"cut right after the schema message", {head}},
      {"cut inside a message length", {head + 5}},
      {"empty frame first", {0}},
      {"empty frame last", {n}},
      {"empty frames between", {100, 100, 100, 400}},
      {"only empty frames around", {0, 0, n, n}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_batches(parse_arrow_ipc(buffer(lz4_frames(plain, c.cuts)), true), sample_batches());
  }
}

TEST(Lz4Frames, FrameBoundariesMayFallAnywhere) {
  Bytes plain = sample_stream();
  for (std::size_t cut = 1; cut < plain.size(); ++cut) {
    SCOPED_TRACE(cut);
    expect_batches(parse_arrow_ipc(buffer(lz4_frames(plain, {cut, cut})), true), sample_batches());
    if (testing::Test::HasFailure()) return;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < plain.size(); ++cut) every_byte.push_back(cut);
  expect_batches(parse_arrow_ipc(buffer(lz4_frames(plain, every_byte)), true), sample_batches());
}

// A million rows in ten batches: several MiB of IPC data.
Batches million_rows() {
  Batches batches;
  for (std::int64_t first = 0; first < 1'000'000; first += 100'000) batches.push_back(batch(first, 100'000));
  return batches;
}

// A body handed over whole decodes like a shared one, plain or as LZ4 frames,
// also when it spans several MiB.
TEST(Lz4Frames, HandedOverBodyDecodesLikeASharedOne) {
  Batches batches = million_rows();
  Bytes plain = ipc_stream(schema(), batches);
  const std::size_t n = plain.size();
  struct Case {
    std::string name;
    Bytes input;
    bool lz4;
  };
  const Case cases[] = {
      {"plain", plain, false},
      {"one frame", lz4_frame(plain, true), true},
      {"frames and empty frames", lz4_frames(plain, {n / 3, n / 3, 2 * n / 3}, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.input.size(), std::size_t{4} << 20);
    expect_batches(parse_arrow_ipc(std::string(c.input.begin(), c.input.end()), c.lz4), batches);
  }
}

TEST(Lz4Frames, WrongCompressionFlagFailsToOpen) {
  Bytes plain = sample_stream();
  expect_failure(parse_arrow_ipc(buffer(plain), true), kOpenFailed);
  expect_failure(parse_arrow_ipc(buffer(lz4_frame(plain)), false), kOpenFailed);
}

// Faults in the frames holding the schema fail the open; faults in later
// frames fail the batch reading. The schema message is alone in frame one.
TEST(Lz4Frames, CorruptOrTruncatedFramesFail) {
  Bytes plain = sample_stream();
  const std::size_t head = schema_message_length();
  Bytes first = lz4_frame(std::span(plain).first(head), true);
  Bytes rest = lz4_frame(std::span(plain).subspan(head), true);

  auto flip = [](Bytes frame, std::size_t at) {
    frame[at] ^= 0x01;
    return frame;
  };
  auto cut = [](Bytes frame, std::size_t keep) { return Bytes(frame.begin(), frame.begin() + keep); };

  struct Case {
    std::string name;
    Bytes input;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"bad magic number", concat(flip(first, 0), rest), kOpenFailed},
      {"checksum mismatch in the schema frame", concat(flip(first, first.size() - 2), rest), kOpenFailed},
      {"truncated inside the frame header", cut(first, 3), kOpenFailed},
      {"truncated inside the schema frame", cut(first, first.size() / 2), kOpenFailed},
      {"bad magic number of a later frame", concat(first, flip(rest, 0)), kReadFailed},
      {"checksum mismatch in a later frame", concat(first, flip(rest, rest.size() - 2)), kReadFailed},
      {"truncated inside a later frame", concat(first, cut(rest, rest.size() / 2)), kReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(parse_arrow_ipc(buffer(c.input), true), c.prefix);
  }
}

// --- LZ4 decompressed as the body arrives ---

// `input` handed to a stream decoder `piece` bytes at a time (0: whole).
Result<reader::morvelkast::arrow_parser::RecordBatches> decode_in_pieces(const Bytes& input, std::size_t piece) {
  Lz4StreamDecoder decoder;
  std::string_view rest(reinterpret_cast<const char*>(input.data()), input.size());
  while (!rest.empty()) {
    std::size_t take = piece == 0 ? rest.size() : std::min(piece, rest.size());
    if (!decoder.feed(rest.substr(0, take))) break;
    rest.remove_prefix(take);
  }
  return decoder.finish();
}

// Pieces cut frames, headers and blocks anywhere; the large stream makes the
// output outgrow its first reservation several times.
TEST(Lz4Stream, DecodesLikeTheWholeBodyWhateverThePieces) {
  Batches large = million_rows();
  Bytes plain = sample_stream(), large_plain = ipc_stream(schema(), large);
  const std::size_t n = plain.size();
  struct Case {
    std::string name;
    Bytes input;
    Batches want;
  };
  const Case cases[] = {
      {"one frame", lz4_frame(plain, true), sample_batches()},
      {"frames and empty frames", lz4_frames(plain, {0, n / 3, n / 3, 2 * n / 3, n}), sample_batches()},
      {"schema only", lz4_frame(ipc_stream(schema(), {})), {}},
      {"large", lz4_frames(large_plain, {large_plain.size() / 2}, true), large},
  };
  for (const Case& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, std::size_t{0}}) {
      if (piece == 1 && c.input.size() > 100'000) continue;
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      expect_batches(decode_in_pieces(c.input, piece), c.want);
    }
}

TEST(Lz4Stream, CorruptTruncatedOrMissingInputFails) {
  Bytes plain = sample_stream();
  Bytes frame = lz4_frame(plain, true);
  auto flip = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    std::string name;
    Bytes input;
    std::string_view prefix;
    std::string_view detail;
  };
  const Case cases[] = {
      {"nothing", {}, kOpenFailed, ""},
      {"not LZ4", plain, kReadFailed, "LZ4 decompression failed"},
      {"checksum mismatch", flip(frame, frame.size() - 2), kReadFailed, "LZ4 decompression failed"},
      {"truncated inside the header", Bytes(frame.begin(), frame.begin() + 3), kReadFailed, "truncated"},
      {"truncated inside the frame", Bytes(frame.begin(), frame.begin() + frame.size() / 2), kReadFailed,
       "truncated"},
  };
  for (const Case& c : cases)
    for (std::size_t piece : {std::size_t{5}, std::size_t{0}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      auto got = decode_in_pieces(c.input, piece);
      expect_failure(got, c.prefix);
      if (!got) {
        EXPECT_THAT(got.error().message_text, HasSubstr(std::string(c.detail)));
      }
    }
}


// --- memory refused to LZ4 ---

// LZ4 takes memory for its context, then at a frame's header for its block
// buffers. Either refused is OutOfMemory; LZ4's other errors stay IOError
// with their text.
TEST(Lz4Frames, RefusedMemoryIsOutOfMemoryAndOtherErrorsKeepTheirKind) {
  const Bytes frame = lz4_frame(sample_stream(), true);
  Bytes wrong_version = frame;
  wrong_version[4] ^= 0xc0;  // the version bits of the frame descriptor
  std::vector<std::uint8_t> out(1 << 20);
  auto step = [&](reader::morvelkast::arrow_parser::detail::Lz4Frames& frames, const Bytes& in, std::size_t in_size) {
    std::size_t out_size = out.size();
    return frames.step(out.data(), out_size, in.data(), in_size);
  };
  struct Case {
    std::string name;
    const Bytes& input;
    std::optional<int> refused_after;  // allocations that pass before one is refused
    arrow::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"context refused", frame, 0, arrow::StatusCode::OutOfMemory, "Failed to create an LZ4 decompression context"},
      {"block buffers refused", frame, 1, arrow::StatusCode::OutOfMemory,
       "LZ4 decompression failed: ERROR_allocation_failed"},
      {"wrong version", wrong_version, std::nullopt, arrow::StatusCode::IOError,
       "LZ4 decompression failed: ERROR_headerVersion_wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader::morvelkast::arrow_parser::detail::Lz4Frames frames;
    std::optional<ArmedFault> armed;
    if (c.refused_after) armed.emplace(Point::DecoderMemory, 1, *c.refused_after);
    arrow::Status st = step(frames, c.input, c.input.size());
    EXPECT_EQ(st.code(), c.code) << st.ToString();
    EXPECT_EQ(st.message(), c.message);
  }
}

// Memory refused to LZ4 ends a decode with ResourceExhausted, in the inline
// decoder and the link decoder alike; once memory is there again, the same
// bytes decode.
TEST(Lz4Frames, RefusedMemoryFailsEveryLz4DecoderWithResourceExhausted) {
  const Bytes plain = sample_stream();
  const Bytes framed = lz4_frames(plain, {plain.size() / 2});
  struct Decoder {
    std::string name;
    std::function<Result<reader::morvelkast::arrow_parser::RecordBatches>()> decode;
  };
  const Decoder decoders[] = {
      {"inline", [&] { return parse_arrow_ipc(buffer(framed), true); }},
      {"link, whole", [&] { return decode_in_pieces(framed, 0); }},
      {"link, pieces", [&] { return decode_in_pieces(framed, 7); }},
  };
  struct Refusal {
    std::string name;
    int after;  // allocations that pass before one is refused
    std::string detail;
  };
  const Refusal refusals[] = {
      {"context", 0, "Failed to create an LZ4 decompression context"},
      {"block buffers", 1, "LZ4 decompression failed: ERROR_allocation_failed"},
  };
  for (const Decoder& d : decoders)
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(d.name + ", " + r.name);
      {
        ArmedFault armed(Point::DecoderMemory, 1, r.after);
        auto got = d.decode();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, kernel_error::ErrorCode::ResourceExhausted);
        EXPECT_EQ(got.error().message_text, "Decoding the chunk ran out of memory: Out of memory: " + r.detail);
      }
      expect_batches(d.decode(), sample_batches());
    }
}

// --- the three decoders alike ---

// A stream may end after its last message, without the end-of-stream marker.
// The inline decoder (frames held whole), the link decoder (frames fed as
// they arrive) and the plain decoder read the same streams alike; a
// transmission cut inside a frame fails in each.
TEST(ThreeDecoders, ReadStreamsWithAndWithoutTheirEndMarkerAlike) {
  const Bytes marked = sample_stream();
  const Bytes marker = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  ASSERT_TRUE(std::equal(marker.begin(), marker.end(), marked.end() - 8));
  const Bytes unmarked(marked.begin(), marked.end() - 8);
  const Bytes short_of_last_batch(unmarked.begin(), unmarked.end() - 30);  // ends inside the last body
  auto thirds = [](const Bytes& b) { return std::vector<std::size_t>{b.size() / 3, b.size() / 3, 2 * b.size() / 3}; };

  enum class Cut { none, inside_last_frame, inside_next_header };
  struct Case {
    std::string name;
    Bytes plain;                    // the stream as written
    std::vector<std::size_t> cuts;  // frame boundaries in it
    Cut cut = Cut::none;            // where the transmission ends
    std::string_view lz4_detail{};  // empty: every row is read
    std::string_view prefix = kReadFailed;
  };
  const Case cases[] = {
      {"marker, one frame", marked, {}},
      {"no marker, one frame", unmarked, {}},
      {"marker, several frames", marked, thirds(marked)},
      {"no marker, several frames", unmarked, thirds(unmarked)},
      {"no marker, empty frame last", unmarked, {unmarked.size() / 2, unmarked.size()}},
      {"no marker, the last batch cut at a frame's end", short_of_last_batch, thirds(short_of_last_batch), Cut::none,
       "Expected to be able to read"},
      {"marker, cut inside the last frame", marked, thirds(marked), Cut::inside_last_frame, "LZ4 frame truncated"},
      {"no marker, cut inside the last frame", unmarked, thirds(unmarked), Cut::inside_last_frame,
       "LZ4 frame truncated"},
      {"no marker, cut inside a next frame's header", unmarked, thirds(unmarked), Cut::inside_next_header,
       "LZ4 frame truncated"},
      {"no marker, cut inside the one frame", unmarked, {}, Cut::inside_last_frame, "LZ4 frame truncated",
       kOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes framed = lz4_frames(c.plain, c.cuts);
    Bytes plain = c.plain;
    if (c.cut == Cut::inside_last_frame) framed.resize(framed.size() - 9);
    if (c.cut == Cut::inside_next_header) framed = concat(framed, {0x04, 0x22, 0x4d});  // the magic number's start
    // The plain decoder's counterpart of a cut transmission: the stream cut
    // inside its last frame's bytes.
    if (c.cut != Cut::none) plain.resize(plain.size() - 20);

    struct Decoder {
      std::string name;
      Result<reader::morvelkast::arrow_parser::RecordBatches> got;
    };
    const Decoder decoders[] = {
        {"inline", parse_arrow_ipc(buffer(framed), true)},
        {"link, whole", decode_in_pieces(framed, 0)},
        {"link, bytewise", decode_in_pieces(framed, 1)},
        {"plain", parse_arrow_ipc(buffer(plain), false)},
    };
    for (const Decoder& d : decoders) {
      SCOPED_TRACE(d.name);
      if (c.lz4_detail.empty()) {
        expect_batches(d.got, sample_batches());
        continue;
      }
      if (d.name == "plain") {
        expect_failure(d.got, kReadFailed);
        continue;
      }
      // The link decoder has the whole body before it opens the stream.
      expect_failure(d.got, d.name == "inline" ? c.prefix : kReadFailed);
      if (!d.got) {
        EXPECT_THAT(d.got.error().message_text, HasSubstr(std::string(c.lz4_detail)));
      }
    }
  }
}

}  // namespace
