/*
 * Tests how ResultReaderFactory turns an execute response into a reader. It chooses an empty,
 * inline or streaming reader from the statement state, the manifest and the result data, refuses
 * answers it cannot read without losing rows, checks inline row counts against the manifest,
 * decodes LZ4 only for the exact compression text, continues streaming results chunk by chunk, and
 * carries manifest types into field metadata. FakeTransport serves inline chunks from a table and
 * records every fetch, so tests can check which chunks were asked for and at which row offsets.
 * Small builders make manifests, responses and attachments, and values_of drains a reader into the
 * values of its first column. One test runs the whole path through the real transport against a
 * local SEA service.
 */
#include "reader/result_reader_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"
#include "support/transport_stub.hpp"

#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "client/sea/transport.hpp"
#include "client/transport/transport.hpp"
#include "logging/testing.hpp"
#include "reader/ipc_fixtures.hpp"
#include "reader/result_reader_adapter.hpp"
#include "reader/simple_readers.hpp"
#include "session/transport_reader_factory.hpp"
#include "support/local_sea_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ipc_fixtures;
using client::transport::ExecuteResponse;
using client::transport::ExecuteResultData;
using client::transport::InlineChunkFetchResult;
using kernel_error::Error;
using kernel_error::ErrorCode;
using reader::ResultReaderAdapter;
using reader::ResultReaderFactory;
using types::sea::ColumnInfo;
using types::sea::ResultManifest;
using types::sea::StatementState;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

// Every factory and transport in this file runs on this one shared test runtime, including the
// service test.
util::runtime::Handle runtime_handle() { return test_support::shared_test_runtime(); }

// A transport that only serves inline chunks, from a table by chunk index.
class FakeTransport final : public test_support::TransportStub {
 public:
  // One recorded call of get_inline_chunk. The defaulted equality lets ElementsAre compare the
  // recorded calls with the expected ones field by field.
  struct Request {
    std::string statement_id;
    std::int64_t chunk_index;
    std::int64_t row_offset;
    bool operator==(const Request&) const = default;
  };

  // The table of served chunks, looked up by chunk_index, where the first match wins. A test fills
  // it before the reader fetches anything, because fetches only lock the request log.
  std::vector<InlineChunkFetchResult> chunks;

  // Returns a copy taken under the lock, so a test can read it while reader threads may still be
  // fetching.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void fmt(std::string& out) const override { out += "FakeTransport"; }
  // The request is recorded before the lookup, so a fetch of an unknown chunk still shows up in
  // requests() and then fails with an internal error. The stop token is ignored.
  Result<client::transport::InlineChunkFetchResult> get_inline_chunk(std::string_view statement_id,
                                                                     std::int64_t chunk_index,
                                                                     std::int64_t row_offset,
                                                                     std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({std::string(statement_id), chunk_index, row_offset});
    for (const auto& chunk : chunks)
      if (chunk.chunk_index == chunk_index) return chunk;
    return Err(Error::internal().message("no such chunk"));
  }

 private:
  // This is mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

ColumnInfo column(std::string name, std::string type_name, std::string type_text, std::int32_t position) {
  ColumnInfo c;
  c.name = std::move(name);
  c.type_name = std::move(type_name);
  c.type_text = std::move(type_text);
  c.position = position;
  return c;
}

// The manifest of ipc_fixtures::schema(): columns "a" BIGINT and "s" STRING.
ResultManifest manifest(std::optional<std::int64_t> total_chunks = 1,
                        std::optional<std::int64_t> total_rows = std::nullopt) {
  // The default of one chunk means a single inline chunk. Passing std::nullopt leaves the count
  // absent, and 0 announces zero chunks, which chooses the empty reader over any data.
  ResultManifest m;
  m.format = "ARROW_STREAM";
  m.schema.columns = {column("a", "LONG", "BIGINT", 0), column("s", "STRING", "STRING", 1)};
  m.schema.column_count = 2;
  m.total_chunk_count = total_chunks;
  m.total_row_count = total_rows;
  return m;
}

ExecuteResponse response(StatementState state, std::optional<ResultManifest> m = std::nullopt,
                         std::optional<ExecuteResultData> data = std::nullopt) {
  ExecuteResponse r;
  r.status.state = state;
  r.manifest = std::move(m);
  r.result = std::move(data);
  // The same id is passed to the factory, and it is the id that the "closed" error messages and
  // the log fields name.
  r.statement_id = "stmt-9";
  return r;
}

// Result data carrying one batch per entry of `sizes`, rows numbered from 0.
ExecuteResultData attachment(const std::vector<std::int64_t>& sizes) {
  // Rows run on across batches: sizes {3, 4, 5} give batches holding 0..2, 3..6 and 7..11, that is
  // iota(12).
  Batches batches;
  std::int64_t first = 0;
  for (auto rows : sizes) {
    batches.push_back(batch(first, rows));
    first += rows;
  }
  ExecuteResultData d;
  d.attachment = ipc_stream(schema(), batches);
  return d;
}

ExecuteResultData streaming(std::optional<std::int64_t> chunk_index, std::optional<std::int64_t> row_offset,
                            std::optional<std::int64_t> row_count, std::int64_t next) {
  // The attachment always holds two rows, 0 and 1. row_count is set apart from it, so a test can
  // announce a count the data does not have, or none at all.
  ExecuteResultData d = attachment({2});
  d.chunk_index = chunk_index;
  d.row_offset = row_offset;
  d.row_count = row_count;
  d.next_chunk_index = next;
  return d;
}

types::morvelkast::MorvelkastLink link() {
  types::morvelkast::MorvelkastLink l;
  // The .invalid host never resolves. The link only makes the links list non-empty and is never
  // fetched.
  l.url = "https://storage.invalid/chunk0";
  return l;
}

// Returns when next_batch yields a null batch (the end) or an error. The error goes into *error
// when a slot is given; otherwise it fails the test. Column 0 is read as Int64Array, which holds
// for ipc_fixtures::schema(), whose first column "a" is BIGINT.
std::vector<std::int64_t> values_of(reader::ResultReader& r, std::optional<Error>* error = nullptr) {
  std::vector<std::int64_t> values;
  for (;;) {
    auto b = r.next_batch();
    if (!b) {
      // Values handed out before the error are still returned, so tests can check how far the
      // reader got.
      if (error) *error = b.error();
      else ADD_FAILURE() << b.error().to_string();
      return values;
    }
    if (!*b) return values;
    auto col = std::static_pointer_cast<arrow::Int64Array>((*b)->column(0));
    for (std::int64_t i = 0; i < col->length(); ++i) values.push_back(col->Value(i));
  }
}

std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Each test gets a fresh FakeTransport, so its chunk table and request log start empty.
class ReaderFactory : public testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  // This must stay declared after transport_: its initializer reads transport_, and members are
  // built in declaration order.
  ResultReaderFactory factory_{runtime_handle(), reader::ReaderTuning{}, transport_, nullptr, false, false};
};

enum class Chosen { Empty, Inline, Streaming };

// Turns a kind into text so that a mismatch prints readable names, not enum values.
const char* name(Chosen c) {
  switch (c) {
    case Chosen::Empty: return "empty";
    case Chosen::Inline: return "inline";
    case Chosen::Streaming: return "streaming";
  }
  return "?";
}

// Each cast is tried in turn. A reader of any other type fails the test and is reported as Empty,
// so the comparison fails too.
Chosen kind_of(reader::ResultReader& r) {
  if (dynamic_cast<reader::EmptyReader*>(&r)) return Chosen::Empty;
  if (dynamic_cast<reader::InlineArrowReader*>(&r)) return Chosen::Inline;
  if (dynamic_cast<reader::InlineStreamingReader*>(&r)) return Chosen::Streaming;
  ADD_FAILURE() << "unexpected reader type";
  return Chosen::Empty;
}

TEST_F(ReaderFactory, ChoosesTheReaderFromManifestDataAndState) {
  // Chunk 1, for the "continuation" case. Only the streaming reader would fetch it.
  transport_->chunks = {{ipc_stream(schema(), {batch(2, 1)}), 1, 2, 1, std::nullopt}};
  // Links and attachment are present but empty, which counts as no data.
  ExecuteResultData empty_data;
  empty_data.links.emplace();
  empty_data.attachment.emplace();
  // Both links and an attachment are present, yet the zero chunk count in its case still chooses
  // the empty reader.
  ExecuteResultData links_and_attachment = attachment({1});
  links_and_attachment.links = {{link()}};
  struct Case {
    const char* name;
    ExecuteResponse response;
    Chosen chosen;
  };
  std::vector<Case> cases = {
      {"zero chunks wins over any data", response(StatementState::Succeeded, manifest(0), links_and_attachment),
       Chosen::Empty},
      {"one chunk, no continuation", response(StatementState::Succeeded, manifest(1), attachment({2})),
       Chosen::Inline},
      {"no manifest, no continuation", response(StatementState::Succeeded, std::nullopt, attachment({2})),
       Chosen::Inline},
      {"continuation", response(StatementState::Succeeded, manifest(2), streaming(0, 0, 2, 1)), Chosen::Streaming},
      {"empty links and attachment", response(StatementState::Succeeded, manifest(std::nullopt), empty_data),
       Chosen::Empty},
      {"closed without data", response(StatementState::Closed, manifest(std::nullopt)), Chosen::Empty},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = factory_.create_inner_reader("stmt-9", c.response);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(name(kind_of(**r)), std::string(name(c.chosen)));
    // Every kind must give the two-column schema, even an empty reader, which takes it from the
    // manifest.
    auto schema = (*r)->schema();
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_EQ((*schema)->num_fields(), 2);
  }
}

TEST_F(ReaderFactory, RefusesAnswersThatWouldLoseRowsOrCannotBeRead) {
  ExecuteResultData internal_link;
  internal_link.next_chunk_internal_link = "/internal/1";
  ExecuteResultData continued_without_total = attachment({1});
  continued_without_total.next_chunk_index = 1;  // the multi-chunk check sees a next index: no refusal there
  // This error has no message; it must read "Unknown error", the same as an absent error.
  types::sea::ServiceError no_message;
  auto failed_with = [](std::optional<types::sea::ServiceError> error) {
    auto r = response(StatementState::Failed);
    r.status.error = std::move(error);
    return r;
  };
  types::sea::ServiceError boom;
  boom.message = "boom";
  // The service's SQL state is not passed on: every case below expects std::nullopt.
  boom.sql_state = "42000";
  struct Case {
    const char* name;
    ExecuteResponse response;
    ErrorCode code;
    std::string message;
  };
  // This is the shared start of the messages for a continuation that lacks one of its fields. Each
  // case appends the missing field.
  const std::string missing = "Inline-Arrow initial response has next_chunk_index but is missing ";
  const std::string closed_before_read =
      "Statement stmt-9 was closed on the service before its result was read: its result, and whether it "
      "completed, are unknown (a data change may or may not have been made)";
  std::vector<Case> cases = {
      {"multi-chunk without continuation", response(StatementState::Succeeded, manifest(3), attachment({1})),
       ErrorCode::DataLoss,
       "Inline-Arrow response is missing per-chunk next_chunk_index but the manifest reports total_chunk_count=3. "
       "Likely cause: server has not rolled out the bounded SEA API per-chunk continuation field. Refusing to "
       "silently truncate a multi-chunk result."},
      {"no chunk index nor offset", response(StatementState::Succeeded, manifest(3), streaming({}, {}, 2, 1)),
       ErrorCode::DataLoss, missing + "chunk_index — server contract violation"},
      {"no chunk index", response(StatementState::Succeeded, std::nullopt, streaming({}, 0, 2, 1)),
       ErrorCode::DataLoss, missing + "chunk_index — server contract violation"},
      {"no row offset", response(StatementState::Succeeded, manifest(3), streaming(0, {}, {}, 1)),
       ErrorCode::DataLoss, missing + "row_offset — server contract violation"},
      {"no row count", response(StatementState::Succeeded, manifest(3), streaming(0, 0, {}, 1)),
       ErrorCode::DataLoss, missing + "row_count — cannot derive next-fetch row_offset safely"},
      {"internal link while running", response(StatementState::Running, std::nullopt, internal_link),
       ErrorCode::InvalidArgument, "Morvelkast not available. Internal links not supported."},
      {"internal link after success", response(StatementState::Succeeded, manifest(2), internal_link),
       ErrorCode::InvalidArgument, "Morvelkast not available. Internal links not supported."},
      {"pending", response(StatementState::Pending), ErrorCode::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
      {"running", response(StatementState::Running, manifest(1)), ErrorCode::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
      {"failed with a message", failed_with(boom), ErrorCode::Internal, "Statement failed: boom"},
      {"failed without an error", failed_with(std::nullopt), ErrorCode::Internal, "Statement failed: Unknown error"},
      {"failed without a message", failed_with(no_message), ErrorCode::Internal, "Statement failed: Unknown error"},
      {"canceled", response(StatementState::Canceled), ErrorCode::Internal, "Statement was canceled"},
      {"closed without a manifest", response(StatementState::Closed), ErrorCode::InvalidStatementHandle,
       closed_before_read},
      {"closed without a manifest, with data", response(StatementState::Closed, std::nullopt, attachment({1})),
       ErrorCode::InvalidStatementHandle, closed_before_read},
  };
  // Every refusal comes from create_inner_reader itself, is not retryable and carries no SQL
  // state.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = factory_.create_inner_reader("stmt-9", c.response);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message_text, c.message);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().sql_state, std::nullopt);
  }
  // No refused answer led to a chunk fetch.
  EXPECT_TRUE(transport_->requests().empty());
}

// An absent or negative total_row_count turns the check off; any other value must match the rows
// actually read.
TEST_F(ReaderFactory, InlineRowsMustMatchTheManifestRowCount) {
  struct Case {
    std::optional<std::int64_t> total_rows;
    std::vector<std::int64_t> values;  // handed out before the end or the error
    std::string error;                 // empty: none
  };
  // Data of 3, 4 and 5 rows. With 6 announced, the second batch would bring the count to 7, so
  // only the first batch's three rows come out before the error. With 0 announced, the first batch
  // of 3 already exceeds it. With 100 announced, all 12 rows come out and the error comes at the
  // end.
  for (const auto& c :
       {Case{std::nullopt, iota(12), ""}, Case{-1, iota(12), ""}, Case{12, iota(12), ""},
        Case{6, iota(3), "The result holds more than the 6 rows its manifest announces: 7 rows (1 batches)"},
        Case{0, {}, "The result holds more than the 0 rows its manifest announces: 3 rows (0 batches)"},
        Case{100, iota(12), "The result ended after 12 rows (3 batches), fewer than the 100 rows its manifest announces"}}) {
    SCOPED_TRACE(c.total_rows ? std::to_string(*c.total_rows) : "absent");
    auto r = factory_.create_reader("stmt-9", response(StatementState::Succeeded, manifest(1, c.total_rows),
                                                       attachment({3, 4, 5})), {});
    ASSERT_TRUE(r) << r.error().to_string();
    std::optional<Error> error;
    EXPECT_EQ(values_of(**r, &error), c.values);
    EXPECT_EQ(error ? error->message_text : "", c.error);
    if (error) {
      EXPECT_EQ(error->code, ErrorCode::DataLoss);
      // After the row count error, the reader keeps failing rather than ending cleanly.
      auto again = (*r)->next_batch();  // the result stays ended
      EXPECT_FALSE(again);
    }
  }
}

// Only the exact text "LZ4_FRAME" turns decoding on. Other casings, leading spaces, "NONE" or no
// value read the data as plain Arrow, so framed data then fails and plain data decodes.
TEST_F(ReaderFactory, CompressionIsLz4OnlyForTheExactText) {
  auto plain = attachment({2});
  auto framed = plain;
  framed.attachment = lz4_frames(*plain.attachment, {10, 50});
  struct Case {
    std::optional<std::string> compression;
    const ExecuteResultData& data;
    bool decodes;
  };
  for (const auto& c : {Case{"LZ4_FRAME", framed, true}, Case{"LZ4_FRAME", plain, false},
                        Case{"lz4_frame", plain, true}, Case{" LZ4_FRAME", plain, true},
                        Case{std::nullopt, plain, true}, Case{"NONE", framed, false}}) {
    SCOPED_TRACE(c.compression.value_or("absent"));
    auto m = manifest(1);
    m.result_compression = c.compression;
    auto r = factory_.create_inner_reader("stmt-9", response(StatementState::Succeeded, m, c.data));
    // A mismatch between the data and its compression already fails in create_inner_reader.
    EXPECT_EQ(r.has_value(), c.decodes);
    if (r) { EXPECT_EQ(values_of(**r), iota(2)); }
  }
}

// Chunk 0 holds rows 0..1 with row_count 2 and next 1, so the reader asks for chunk 1 at offset 0
// + 2 = 2. Chunk 1 holds rows 2..4 with next 2, so it asks for chunk 2 at 2 + 3 = 5. Chunk 2 holds
// row 5 and has no next, so the reader ends with six rows.
TEST_F(ReaderFactory, StreamingContinuesThroughTheTransportFromTheAnswersOffsets) {
  auto capture = logging::testing::capture();
  transport_->chunks = {{ipc_stream(schema(), {batch(2, 3)}), 1, 2, 3, 2},
                        {ipc_stream(schema(), {batch(5, 1)}), 2, 5, 1, std::nullopt}};
  auto m = manifest(3);
  auto r = factory_.create_reader("stmt-9", response(StatementState::Succeeded, m, streaming(0, 0, 2, 1)), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(values_of(**r), iota(6));
  EXPECT_THAT(transport_->requests(),
              ElementsAre(FakeTransport::Request{"stmt-9", 1, 2}, FakeTransport::Request{"stmt-9", 2, 5}));
  EXPECT_THAT(capture.messages(logging::Level::Info),
              Contains("Using inline-Arrow streaming reader: " + std::to_string(streaming(0, 0, 2, 1).attachment->size()) +
                       " bytes initial chunk, next_chunk_index=1"));
  // The factory was built with a default ReaderTuning, and max_in_memory=4 is what this log line
  // reports for it.
  EXPECT_THAT(capture.messages(logging::Level::Debug),
              Contains("Creating inline-Arrow streaming reader: stmt=stmt-9, initial_chunk=0, next_chunk=Some(1), "
                       "max_in_memory=4"));
}

TEST_F(ReaderFactory, StreamingWithoutRowsInTheFirstChunkUsesTheManifestSchema) {
  // The first chunk announces zero rows, so chunk 1 is fetched at row offset 0.
  transport_->chunks = {{ipc_stream(schema(), {batch(0, 2)}), 1, 0, 2, std::nullopt}};
  auto data = streaming(0, 0, 0, 1);
  data.attachment = ipc_stream(schema(), {});
  // The initial chunk is an Arrow stream with no batches, so the reader's schema must come from
  // the manifest instead.
  auto r = factory_.create_inner_reader("stmt-9", response(StatementState::Succeeded, manifest(2), data));
  ASSERT_TRUE(r) << r.error().to_string();
  auto schema = (*r)->schema();
  ASSERT_TRUE(schema);
  EXPECT_TRUE((*schema)->Equals(*ResultReaderFactory::extract_schema_from_manifest(manifest())));
  EXPECT_EQ(values_of(**r), iota(2));
}

TEST_F(ReaderFactory, StreamingFailsWhenTheSessionTransportIsGone) {
  // The transport is an empty weak_ptr, so a streaming answer cannot continue and is refused as
  // Internal when the reader is created.
  ResultReaderFactory orphan(runtime_handle(), {}, std::weak_ptr<client::transport::Transport>(), nullptr, false,
                             false);
  auto r = orphan.create_inner_reader("stmt-9", response(StatementState::Succeeded, manifest(2), streaming(0, 0, 2, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
}

// The manifest's type name, precision and scale appear as selvandrix.* keys on each field, and the
// manifest's column name replaces the data's "s".
TEST_F(ReaderFactory, ReaderReportsManifestTypesOnEveryField) {
  auto m = manifest(1);
  m.schema.columns[0].type_name = "DECIMAL";
  m.schema.columns[0].type_text = "DECIMAL(38,2)";
  m.schema.columns[0].type_precision = 38;
  m.schema.columns[0].type_scale = 2;
  m.schema.columns[1].name = "renamed";
  auto r = factory_.create_reader("stmt-9", response(StatementState::Succeeded, m, attachment({2})), {});
  ASSERT_TRUE(r) << r.error().to_string();
  auto schema = (*r)->schema();
  ASSERT_TRUE(schema);
  ASSERT_EQ((*schema)->num_fields(), 2);
  auto first = (*schema)->field(0)->metadata();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("selvandrix.type_name").ValueOr(""), "DECIMAL");
  EXPECT_EQ(first->Get("selvandrix.type_precision").ValueOr(""), "38");
  EXPECT_EQ(first->Get("selvandrix.type_scale").ValueOr(""), "2");
  EXPECT_EQ((*schema)->field(1)->name(), "renamed");
  EXPECT_EQ(values_of(**r), iota(2));
}

TEST_F(ReaderFactory, EmptyResultWithoutManifestWarnsAndHasNoFields) {
  auto capture = logging::testing::capture();
  // No manifest and no data: the reader gives a schema with no fields and logs a warning.
  auto r = factory_.create_reader("stmt-9", response(StatementState::Succeeded), {});
  ASSERT_TRUE(r) << r.error().to_string();
  auto schema = (*r)->schema();
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)->num_fields(), 0);
  EXPECT_THAT(capture.messages(logging::Level::Warn),
              Contains("No manifest available for empty result set, using empty schema"));
  EXPECT_THAT(capture.messages(logging::Level::Info),
              Contains("Using empty reader: no result data present for Succeeded statement"));
}

// Manifest values are logged as Some(...) for present optionals, and each event carries the
// statement id as its first field.
TEST_F(ReaderFactory, LogsTheManifestAndTheDataWithTheStatementId) {
  auto capture = logging::testing::capture();
  auto m = manifest(1, 2);
  m.total_byte_count = 640;
  ASSERT_TRUE(factory_.create_inner_reader("stmt-9", response(StatementState::Succeeded, m, attachment({2}))));
  auto events = capture.events();
  auto find = [&](std::string_view message) -> const logging::testing::CapturedEvent* {
    for (const auto& e : events)
      if (e.message == message) return &e;
    return nullptr;
  };
  auto manifest_event =
      find("Result manifest: total_chunks=Some(1), total_rows=Some(2), total_bytes=Some(640), truncated=false");
  ASSERT_NE(manifest_event, nullptr);
  ASSERT_FALSE(manifest_event->fields.empty());
  EXPECT_EQ(manifest_event->fields[0].name, "statement_id");
  EXPECT_EQ(manifest_event->fields[0].text, "stmt-9");
  auto bytes = std::to_string(attachment({2}).attachment->size());
  EXPECT_NE(find("Result data present: external_links=0, inline_arrow_data=" + bytes +
                 " bytes, next_chunk_internal_link=false"),
            nullptr);
  EXPECT_NE(find("Creating inline Arrow reader: " + bytes + " bytes, compression=None, total_row_count=Some(2)"),
            nullptr);
}

// Fields follow the order of the column list, not the position values. The unparsable type text
// "ARRAY<" falls back to utf8. No metadata is added, and every field is nullable.
TEST(ReaderFactorySchema, ManifestSchemaKeepsListOrderAndFallsBackToText) {
  ResultManifest m;
  m.schema.columns = {column("second", "INT", "INT", 1), column("first", "DECIMAL", "DECIMAL(10,2)", 0),
                      column("odd", "WHATEVER", "ARRAY<", 2)};
  auto schema = ResultReaderFactory::extract_schema_from_manifest(m);
  ASSERT_EQ(schema->num_fields(), 3);
  EXPECT_EQ(schema->field(0)->name(), "second");
  EXPECT_TRUE(schema->field(0)->type()->Equals(arrow::int32()));
  EXPECT_TRUE(schema->field(1)->type()->Equals(arrow::decimal128(10, 2)));
  EXPECT_TRUE(schema->field(2)->type()->Equals(arrow::utf8()));
  for (const auto& field : schema->fields()) {
    EXPECT_TRUE(field->nullable());
    EXPECT_EQ(field->metadata(), nullptr);
  }
  EXPECT_EQ(schema->metadata(), nullptr);
}

// Columns attach to fields only by position, so names play no part. Positions -1 and 7 match no
// field, and of the two columns at position 0 the later one wins. Field types and nullability stay
// as the input had them.
TEST(ReaderFactoryAdapter, MatchesFieldsAndColumnsByPositionOnly) {
  auto own = arrow::key_value_metadata({"selvandrix.type_name", "keep"}, {"stale", "mine"});
  auto input = arrow::schema({arrow::field("x", arrow::int64(), false, own), arrow::field("y", arrow::utf8()),
                              arrow::field("z", arrow::utf8())},
                             arrow::key_value_metadata({"schema_key"}, {"v"}));
  ResultManifest m;
  auto with_all = column("b", "INTERVAL", "INTERVAL DAY TO SECOND", 1);
  with_all.type_precision = -1;
  with_all.type_scale = 0;
  with_all.type_interval_type = "DAY TO SECOND";
  m.schema.columns = {with_all, column("a", "LONG", "BIGINT", 0), column("ignored", "X", "X", -1),
                      column("late", "STRING", "STRING", 0), column("beyond", "X", "X", 7)};

  auto out = ResultReaderAdapter::augment_schema_with_manifest(*input, m);
  ASSERT_EQ(out->num_fields(), 3);
  // Field 0: the later column at position 0 wins; its own other keys stay.
  auto f0 = out->field(0);
  EXPECT_EQ(f0->name(), "late");
  EXPECT_FALSE(f0->nullable());
  EXPECT_TRUE(f0->type()->Equals(arrow::int64()));
  EXPECT_EQ(f0->metadata()->Get("selvandrix.type_name").ValueOr(""), "STRING");
  EXPECT_EQ(f0->metadata()->Get("selvandrix.type_text").ValueOr(""), "STRING");
  EXPECT_EQ(f0->metadata()->Get("keep").ValueOr(""), "mine");
  // The winning column has no precision, scale or interval type, so these keys are absent from the
  // field.
  EXPECT_FALSE(f0->metadata()->Contains("selvandrix.type_precision"));
  EXPECT_FALSE(f0->metadata()->Contains("selvandrix.type_scale"));
  EXPECT_FALSE(f0->metadata()->Contains("selvandrix.type_interval_type"));
  // Field 1: every optional key.
  auto f1 = out->field(1);
  EXPECT_EQ(f1->name(), "b");
  EXPECT_EQ(f1->metadata()->Get("selvandrix.type_name").ValueOr(""), "INTERVAL");
  EXPECT_EQ(f1->metadata()->Get("selvandrix.type_precision").ValueOr(""), "-1");
  EXPECT_EQ(f1->metadata()->Get("selvandrix.type_scale").ValueOr(""), "0");
  EXPECT_EQ(f1->metadata()->Get("selvandrix.type_interval_type").ValueOr(""), "DAY TO SECOND");
  // Field 2: no column at its position, copied as it was.
  EXPECT_EQ(out->field(2), input->field(2));
  ASSERT_TRUE(out->metadata());
  // Schema-level metadata passes through unchanged.
  EXPECT_TRUE(out->metadata()->Equals(*input->metadata()));
}

// Through the real transport against the local SEA service: an inline result
// cut into LZ4-compressed chunks of 100 rows, continued chunk by chunk.
TEST(ReaderFactoryService, InlineChunksStreamInOrderThroughTheTransport) {
  auto sea = test_support::LocalSeaProcess::start();
  ASSERT_TRUE(sea) << sea.error();
  auto client = client::http::SelvandrixHttpClient::new_(
      {}, client::retry::build_retry_configs({10ms, 40ms, 30s, 2, std::nullopt}, {}));
  ASSERT_TRUE(client) << client.error().to_string();
  (*client)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>((*sea)->token()));
  client::transport::TransportConfig config;
  config.poll_interval = 50ms;
  // With Morvelkast off, the service answers with inline chunks instead of links.
  config.morvelkast_enabled = false;  // inline chunks rather than links
  auto transport = std::make_shared<client::sea::SeaRestTransport>((*sea)->base_url(), (*sea)->warehouse_id(),
                                                                   config, *client, runtime_handle());
  auto factory = std::make_shared<ResultReaderFactory>(runtime_handle(), reader::ReaderTuning{}, transport, *client,
                                                       false, false);
  // The transport builds its readers through the factory above, so execute_statement returns one
  // of the readers tested here.
  transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory), runtime_handle());
  auto session = transport->create_session(std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(session) << session.error().to_string();

  // The comment in the SQL sets the local service's inline size, chunk rows and batch rows. 1000
  // rows in chunks of 100 give chunk 0 in the answer and chunks 1..9 to fetch.
  auto result = transport->execute_statement(
      *session, "/* sea: inline_limit_bytes=0 chunk_rows=100 batch_rows=40 */ SELECT range AS n FROM range(1000)", {},
      client::transport::PollLimit{}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  auto schema = result->reader->schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  ASSERT_EQ((*schema)->num_fields(), 1);
  EXPECT_EQ((*schema)->field(0)->name(), "n");
  ASSERT_TRUE((*schema)->field(0)->metadata());
  EXPECT_EQ((*schema)->field(0)->metadata()->Get("selvandrix.type_text").ValueOr(""), "BIGINT");
  EXPECT_EQ(values_of(*result->reader), iota(1000));

  // Each chunk request's last path segment is its chunk index, and the row offset is in the query.
  std::vector<std::string> chunk_requests;
  for (const auto& entry : (*sea)->journal())
    if (entry.path.find("/result/chunks/") != std::string::npos)
      chunk_requests.push_back(entry.path.substr(entry.path.rfind('/') + 1) + "?" + entry.query);
  std::vector<std::string> expected;
  // Every chunk holds 100 rows, so chunk k is asked for at row_offset k * 100, from
  // "1?row_offset=100" to "9?row_offset=900", in order.
  for (int chunk = 1; chunk < 10; ++chunk) expected.push_back(fmt::format("{}?row_offset={}", chunk, chunk * 100));
  EXPECT_EQ(chunk_requests, expected);
}

}  // namespace
