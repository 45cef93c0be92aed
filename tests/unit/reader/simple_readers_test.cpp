/*
 * Tests the simple readers: EmptyReader, InMemoryReader, and InlineArrowReader over an
 * InlineArrowProvider built from an Arrow IPC attachment, optionally LZ4-compressed. Helpers drain
 * a reader into per-batch row counts, check that the end repeats on later calls, and build an
 * inline reader from bytes. The inline cases cover row-count announcements, attachments with no
 * rows, LZ4 decoding, decode failures, an injected memory failure and the debug logging, which
 * carries the statement id.
 */
#include "reader/simple_readers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/testing.hpp"
#include "reader/ipc_fixtures.hpp"
#include "support/fault_points.hpp"

namespace {

using namespace ipc_fixtures;
using reader::EmptyReader;
using reader::InlineArrowReader;
using reader::InMemoryReader;
using reader::inline_::provider::InlineArrowProvider;
using testing::ElementsAre;
using testing::StartsWith;

// Rows of every batch the reader hands out until its end.
std::vector<std::int64_t> drain_rows(reader::ResultReader& r) {
  // Stops at the first error or null batch and returns the row counts gathered so far.
  std::vector<std::int64_t> rows;
  while (true) {
    auto b = r.next_batch();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b || !*b) return rows;
    rows.push_back((*b)->num_rows());
  }
}

// Three calls in a row must each succeed with a null batch, so the end is sticky.
void expect_end_forever(reader::ResultReader& r) {
  for (int i = 0; i < 3; ++i) {
    auto b = r.next_batch();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, nullptr);
  }
}

InlineArrowReader inline_reader(Bytes attachment, bool lz4 = false) {
  // The arguments are the statement id, the bytes, the LZ4 flag, the chunk index (0 here) and two
  // optional announced row counts, both absent here.
  auto provider = InlineArrowProvider::new_("stmt-1", std::move(attachment), lz4, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(provider) << provider.error().to_string();
  return InlineArrowReader(std::move(*provider));
}

TEST(ReaderEmpty, GivesItsSchemaAndNoRows) {
  auto s = schema();
  EmptyReader r(s);
  auto got = r.schema();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);
  expect_end_forever(r);
  EXPECT_EQ(r.metrics(), std::nullopt);
}

TEST(ReaderInMemory, HandsOutBatchesInOrderThenEnds) {
  auto s = schema();
  auto first = batch(0, 2);
  auto second = batch(2, 7);
  InMemoryReader r(s, {first, second});
  EXPECT_EQ(*r.schema(), s);
  EXPECT_EQ(*r.next_batch(), first);
  EXPECT_EQ(*r.next_batch(), second);
  expect_end_forever(r);
  EXPECT_EQ(r.metrics(), std::nullopt);
}

TEST(ReaderInlineArrow, HoldsExactlyTheRowsItsAnswerAndManifestEntryAnnounce) {
  // The three batches hold 3 + 4 + 5 = 12 rows.
  Bytes attachment = ipc_stream(schema(), {batch(0, 3), batch(3, 4), batch(7, 5)});
  struct Case {
    std::optional<std::int64_t> own, manifest;
    std::string error;  // empty: all 12 rows
  };
  // In the cases, own is the count the answer announces and manifest is the count the manifest
  // entry announces. Both absent, own -1, or only a manifest count of 12 are all accepted. A count
  // above 12 fails as "fewer", and a count below 12 fails as "more". The {12, 0} case shows the
  // manifest count is checked even when the own count matches.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {12, 12, ""},
      {-1, std::nullopt, ""},
      {std::nullopt, 12, ""},
      {100, 12, "Chunk 4 holds 12 rows, fewer than the 100 rows it announces"},
      {6, 12, "Chunk 4 holds 12 rows, more than the 6 rows it announces"},
      {12, 0, "Chunk 4 holds 12 rows, more than the 0 rows it announces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto provider = InlineArrowProvider::new_("stmt-1", attachment, false, 4, c.own, c.manifest);
    // An empty expected text means creation must succeed. Otherwise the error text must match
    // exactly.
    EXPECT_EQ(provider ? "" : provider.error().message_text, c.error);
    if (!provider) continue;
    InlineArrowReader r(std::move(*provider));
    EXPECT_EQ(drain_rows(r), (std::vector<std::int64_t>{3, 4, 5}));
  }
}

// An attachment with no bytes, or with only a schema message, gives a reader whose schema() fails
// as a non-retryable InvalidArgument. That reader reports the end at once and has no metrics.
TEST(ReaderInlineArrow, WithoutRowsHasNoSchema) {
  struct Case {
    std::string name;
    Bytes attachment;
  };
  const Case cases[] = {
      {"empty attachment", {}},
      {"schema message only", ipc_stream(schema(), {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inline_reader(c.attachment, false);
    auto got = r.schema();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kernel_error::ErrorCode::InvalidArgument);
    EXPECT_FALSE(got.error().retryable);
    EXPECT_EQ(got.error().message_text, "Schema not available for inline result");
    expect_end_forever(r);
    EXPECT_EQ(r.metrics(), std::nullopt);
  }
}

TEST(ReaderInlineArrow, DecodesLz4Attachment) {
  Bytes plain = ipc_stream(schema(), {batch(0, 3), batch(3, 4)});
  // The LZ4-compressed attachment decodes to the same schema and batches as the plain stream.
  auto r = inline_reader(lz4_frames(plain, {50, 50}), true);
  auto s = r.schema();
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Equals(*schema()));
  EXPECT_TRUE((*r.next_batch())->Equals(*batch(0, 3)));
  EXPECT_TRUE((*r.next_batch())->Equals(*batch(3, 4)));
  expect_end_forever(r);
}

TEST(ReaderInlineArrow, UndecodableAttachmentFails) {
  Bytes plain = ipc_stream(schema(), {batch(0, 3)});
  // Plain IPC bytes with the LZ4 flag set fail when the provider is created, as a non-retryable
  // Internal parse error.
  auto got = InlineArrowProvider::new_("stmt-1", plain, true, 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, kernel_error::ErrorCode::Internal);
  EXPECT_FALSE(got.error().retryable);
  EXPECT_THAT(got.error().message_text,
              StartsWith("Failed to parse inline Arrow data: Internal: Failed to create Arrow IPC reader: "));
}

// Memory refused to the decoder is ResourceExhausted naming the chunk, not
// an Internal parse failure.
TEST(ReaderInlineArrow, MemoryRefusedToTheDecoderIsResourceExhaustedNamingTheChunk) {
  Bytes framed = lz4_frame(ipc_stream(schema(), {batch(0, 3)}));
  {
    // The context is made; LZ4's block buffers are refused.
    test_support::ArmedFault armed(util::runtime::fault_points::Point::DecoderMemory, 1, 1);
    // With the fault armed, creation fails as ResourceExhausted, and the message names chunk 4 and
    // carries the LZ4 allocation failure.
    auto got = InlineArrowProvider::new_("stmt-1", framed, true, 4, std::nullopt, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, kernel_error::ErrorCode::ResourceExhausted);
    EXPECT_EQ(got.error().message_text,
              "could not read chunk 4: Decoding the chunk ran out of memory: Out of memory: LZ4 decompression "
              "failed: ERROR_allocation_failed");
  }
  // Once the guard's scope has ended, the same input decodes without error.
  auto again = InlineArrowProvider::new_("stmt-1", framed, true, 4, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().to_string();
}

TEST(ReaderInlineArrow, LogsDecodingWithStatementId) {
  // The first reader logs the attachment size and compression, then the batch and row totals. The
  // empty attachment, even with the LZ4 flag set, logs only the empty-provider message.
  Bytes attachment = ipc_stream(schema(), {batch(0, 3), batch(3, 4), batch(7, 5)});
  auto cap = logging::testing::capture();
  inline_reader(attachment, false);
  inline_reader({}, true);
  EXPECT_THAT(cap.messages(logging::Level::Debug),
              ElementsAre("Parsing inline Arrow data: " + std::to_string(attachment.size()) + " bytes, compression=None",
                          "Parsed inline Arrow data: 3 batches, 12 total rows",
                          "Empty attachment, creating empty provider"));
  // Every captured event has statement_id as its first field, with the id that was passed in.
  for (const auto& event : cap.events()) {
    ASSERT_FALSE(event.fields.empty());
    EXPECT_EQ(event.fields[0].name, "statement_id");
    EXPECT_EQ(event.fields[0].text, "stmt-1");
  }
}

}  // namespace
