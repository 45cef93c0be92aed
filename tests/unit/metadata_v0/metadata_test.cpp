// The metadata facade over a transport double: short cuts, not-found
// mapping, statement closes, the telemetry frame and the table fan-out.
#include "metadata_v0/metadata.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape.hpp"
#include "reader/simple_readers.hpp"
#include "logging/testing.hpp"
#include "support/captured_events.hpp"
#include "support/eventually.hpp"
#include "support/transport_stub.hpp"

namespace {

namespace shape = metadata::thrift_shape;
using client::transport::ExecuteResult;
using kernel_error::Error;
using kernel_error::ErrorCode;
using metadata_v0::Identifier;
using metadata_v0::LikePattern;
using OptText = std::optional<std::string_view>;

// Builds one batch of utf8 columns from name and values pairs. The row count comes from the first
// column, so all columns should have the same length, and no columns gives zero rows.
std::shared_ptr<arrow::RecordBatch> text_batch(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, values] : columns) {
    arrow::StringBuilder builder;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    EXPECT_TRUE(builder.AppendValues(values).ok());
    fields.push_back(arrow::field(name, arrow::utf8()));
    arrays.push_back(*builder.Finish());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.empty() ? 0 : arrays[0]->length(), arrays);
}

// Wraps a batch as a transport answer with the given id and state and a reader that yields just
// that batch.
ExecuteResult answer(std::string id, std::shared_ptr<arrow::RecordBatch> batch,
                     types::sea::StatementState state = types::sea::StatementState::Succeeded) {
  ExecuteResult result;
  result.status.state = state;
  result.statement_id = std::move(id);
  result.reader = std::make_unique<reader::InMemoryReader>(batch->schema(), std::vector{batch});
  result.result_format = 1;
  return result;
}

// A SQL error carrying a not-found tag and SQL state. As the tests below expect, the facade turns
// it into an empty result for schema requests and per-catalog table requests.
Error not_found() { return Error::new_(ErrorCode::SqlError).message("[SCHEMA_NOT_FOUND] gone").with_sql_state("3F000"); }

// A catalog of the given names; each has one table named after it. Scripted
// errors per catalog; records requests, closes and concurrency.
class CatalogDouble final : public test_support::TransportStub {
 public:
  // The given names are the listing that every list_catalogs call returns, and each catalog
  // answers list_tables with one row.
  explicit CatalogDouble(std::vector<std::string> catalogs) : catalogs_(std::move(catalogs)) {}

  // The request is recorded before the scripted error is checked, so failed calls still appear in
  // requests().
  Result<ExecuteResult> list_catalogs(std::string_view, std::stop_token) override {
    record("catalogs");
    if (catalogs_error) return Err(*catalogs_error);
    return answer("listing", text_batch({{"catalog", catalogs_}}));
  }

  Result<ExecuteResult> list_schemas(std::string_view, OptText catalog, OptText, std::stop_token) override {
    record("schemas");
    if (catalog == "missing") return Err(not_found());
    // Answers in closed_state, so a test can make the service report that the statement is already
    // closed.
    return answer("schemas", text_batch({{"databaseName", {"s"}}}), closed_state);
  }

  Result<ExecuteResult> list_tables(std::string_view, OptText catalog, OptText, OptText,
                                    const std::optional<std::vector<std::string>>&, std::stop_token) override {
    // A call without a catalog is recorded and looked up as *, so an error scripted under *
    // applies to unfiltered requests.
    std::string name(catalog.value_or("*"));
    record("tables " + name);
    // A scripted error returns before the in-flight count rises, so failing catalogs never count
    // towards peak.
    if (auto error = table_errors.find(name); error != table_errors.end()) return Err(error->second);
    // Raises peak to the highest in-flight count seen. compare_exchange_weak reloads seen when it
    // fails, so the loop ends once peak is at least now.
    int now = ++in_flight_;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets requests overlap
    --in_flight_;
    // The statement id is t- plus the catalog, which lets tests tell the per-catalog closes apart.
    return answer("t-" + name, text_batch({{"namespace", {"s"}}, {"tableName", {"tbl_" + name}}}));
  }

  Result<ExecuteResult> list_primary_keys(std::string_view, std::string_view, std::string_view, std::string_view,
                                          std::stop_token) override {
    record("keys");
    return answer("keys", text_batch({{"tableName", {"t"}}, {"col_name", {"id"}}}));
  }

  // Every close succeeds and is kept in call order under the mutex, since closes arrive from
  // runtime threads.
  Status close_statement(std::string_view id, std::stop_token) override {
    std::lock_guard lock(mutex_);
    closed_.emplace_back(id);
    return {};
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // When set, list_catalogs fails with this error.
  std::optional<Error> catalogs_error;
  // Errors keyed by catalog name, or * for no catalog, returned by list_tables.
  std::map<std::string, Error> table_errors;
  types::sea::StatementState closed_state = types::sea::StatementState::Succeeded;
  // Highest number of list_tables calls in progress at once, compared by the fan-out tests against
  // their cap.
  std::atomic<int> peak{0};

 private:
  // Fan-out requests arrive from several threads, so the request log is guarded.
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
  }

  std::vector<std::string> catalogs_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> closed_;
  std::atomic<int> in_flight_{0};
};

// Keeps the statement events of the calls' observers.
class RecordingConnection final : public telemetry::runtime::ConnectionTelemetry {
 public:
  // One statement event: the reported state and, for a failed call, only the error's message text.
  struct Event {
    telemetry::statement::StatementTelemetryState state;
    std::optional<std::string> error;
  };

  // Every call shares the same default session context.
  std::shared_ptr<const telemetry::runtime::TelemetrySessionContext> session() const override { return context_; }
  void emit_operation(telemetry::models::OperationType, std::chrono::nanoseconds, const Error*) override {}
  void emit_statement_operation(telemetry::statement::StatementTelemetryState state, std::chrono::nanoseconds,
                                const Error* error) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(state), error ? std::optional(error->message_text) : std::nullopt});
  }
  void finish(std::stop_token) override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::shared_ptr<const telemetry::runtime::TelemetrySessionContext> context_ =
      std::make_shared<telemetry::runtime::TelemetrySessionContext>();
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Each test gets a fresh runtime and recording connection. facade() binds a new Metadata object to
// a given transport and to that connection.
class MetadataFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sixteen workers are more than the eight concurrent table requests the fan-out tests allow,
    // so that cap does not come from the pool size.
    auto created = util::runtime::Runtime::create({.thread_name = "md-test", .worker_threads = 16});
    ASSERT_TRUE(created) << created.error().to_string();
    runtime_ = *created;
  }

  // The session uses default config and the id sess, and its telemetry goes to connection_, which
  // the event test reads.
  metadata_v0::Metadata facade(std::shared_ptr<CatalogDouble> transport) {
    return metadata_v0::Metadata(std::make_shared<session::SessionInner>(
        runtime_->handle(), config::SessionConfig{}, "sess", std::move(transport),
        std::make_shared<telemetry::runtime::TelemetryRuntime>(connection_)));
  }

  // Reads batches until a null batch marks the end, collecting the first column's strings from
  // every batch. A failed read fails the test and returns what was read so far.
  static std::vector<std::string> table_cats(result_stream::ResultStream& stream) {
    std::vector<std::string> names;
    while (true) {
      auto batch = stream.next_batch();
      EXPECT_TRUE(batch);
      if (!batch || !*batch) return names;
      auto column = std::static_pointer_cast<arrow::StringArray>((*batch)->column(0));
      for (std::int64_t i = 0; i < column->length(); ++i) names.emplace_back(column->GetView(i));
    }
  }

  std::shared_ptr<util::runtime::Runtime> runtime_;
  std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>();
};

// Both helpers dereference without checking, so they must only be given valid text.
LikePattern pattern(std::string_view text) { return *LikePattern::new_(text); }
Identifier ident(std::string_view text) { return *Identifier::new_(text); }

// An empty pattern in a position that must match means no rows. These calls answer at once with an
// empty stream of the right schema and send no request.
TEST_F(MetadataFacade, ShortCutsSendNothing) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{});
  auto m = facade(transport);
  struct Case {
    metadata_v0::Stream stream;
    // Held by reference and compared as shared_ptr, so the stream must return the very schema
    // object from the shape module, not an equal copy.
    const std::shared_ptr<arrow::Schema>& schema;
  };
  Case cases[] = {
      {m.list_schemas(std::nullopt, pattern("")), shape::GET_SCHEMAS_SCHEMA()},
      {m.list_tables(pattern(""), std::nullopt, std::nullopt, std::nullopt), shape::GET_TABLES_SCHEMA()},
      {m.list_columns(std::nullopt, std::nullopt, pattern(""), std::nullopt), shape::GET_COLUMNS_SCHEMA()},
      {m.foreign_keys(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       shape::GET_CROSS_REFERENCE_SCHEMA()},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.stream) << c.stream.error().to_string();
    EXPECT_EQ(c.stream->schema(), c.schema);
    // A null first batch means the stream is empty.
    EXPECT_EQ(*c.stream->next_batch(), nullptr);
  }
  EXPECT_TRUE(transport->requests().empty());
}

// Missing required identifiers come back through the returned stream as InvalidArgument, before
// any request is sent.
TEST_F(MetadataFacade, ArgumentErrorsInsideTheOperations) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{});
  auto m = facade(transport);
  struct Case {
    metadata_v0::Stream stream;
    std::string message;
  };
  Case cases[] = {
      {m.primary_keys(std::nullopt, std::nullopt, ident("t")), "primary_keys requires a catalog identifier"},
      {m.primary_keys(ident("c"), std::nullopt, ident("t")), "primary_keys requires a schema identifier"},
      {m.foreign_keys(std::nullopt, std::nullopt, std::nullopt, std::nullopt, ident("s"), ident("t")),
       "foreign_keys requires foreign_catalog"},
      {m.foreign_keys(std::nullopt, std::nullopt, std::nullopt, ident("c"), std::nullopt, ident("t")),
       "foreign_keys requires foreign_schema"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.stream);
    EXPECT_EQ(c.stream.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(c.stream.error().message_text, c.message);
  }
  EXPECT_TRUE(transport->requests().empty());
}

// Not found becomes an empty listing for schemas, but list_catalogs passes the error through with
// its SQL state kept.
TEST_F(MetadataFacade, NotFoundIsEmptyExceptForTheCatalogListing) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{});
  auto m = facade(transport);
  auto schemas = m.list_schemas(ident("missing"), std::nullopt);
  ASSERT_TRUE(schemas);
  EXPECT_EQ(schemas->schema(), shape::GET_SCHEMAS_SCHEMA());
  EXPECT_EQ(*schemas->next_batch(), nullptr);

  transport->catalogs_error = Error::new_(ErrorCode::SqlError).message("x").with_sql_state("42704");
  auto catalogs = m.list_catalogs();
  ASSERT_FALSE(catalogs);
  EXPECT_EQ(catalogs.error().sql_state, "42704");
}

// The close runs in the background after the stream is dropped, so the first check polls. When the
// answer's state is already Closed, no close is sent.
TEST_F(MetadataFacade, StreamsCloseTheirStatementUnlessTheServiceDid) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{});
  auto m = facade(transport);
  {
    auto keys = m.primary_keys(ident("c"), ident("s"), ident("t"));
    ASSERT_TRUE(keys) << keys.error().to_string();
    auto batch = keys->next_batch();
    ASSERT_TRUE(batch && *batch);
    EXPECT_TRUE((*batch)->schema()->Equals(*shape::GET_PRIMARY_KEYS_SCHEMA()));
  }
  ASSERT_TRUE(test_support::eventually([&] { return transport->closed() == std::vector<std::string>{"keys"}; }));

  transport->closed_state = types::sea::StatementState::Closed;
  { auto schemas = m.list_schemas(std::nullopt, std::nullopt); }
  // Runs a no-op task on the runtime and waits for it, giving background work a chance to run
  // before the check that no close was added.
  runtime_->handle().spawn([] {}).wait();
  EXPECT_EQ(transport->closed(), std::vector<std::string>{"keys"});
}

// One statement event per call, with its operation code, once its stream is
// released; the server answer's id and format, or the inline format of a
// short cut; the error of a failed call.
TEST_F(MetadataFacade, EachCallReportsOneEventWithItsOperationCode) {
  using telemetry::models::ExecutionResultFormat;
  using telemetry::models::OperationType;
  // Two catalogs that both match _, so the _ case below fans out over them.
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{"a", "b"});
  auto m = facade(transport);
  struct Case {
    std::function<metadata_v0::Stream()> call;
    OperationType operation;
    std::optional<std::string> statement_id;
    std::optional<std::string> error;
  };
  // A % pattern asks once with no catalog and keeps that answer's id, t-*. The _ pattern fans out
  // over a and b, and the merged result carries no id. Short cuts, the catalog named missing and
  // the static results also carry no id. The functions and procedure calls fail in the stub
  // transport, and both procedure calls report TYPE_UNSPECIFIED.
  const Case cases[] = {
      {[&] { return m.list_catalogs(); }, OperationType::LIST_CATALOGS, "listing", std::nullopt},
      {[&] { return m.list_schemas(std::nullopt, std::nullopt); }, OperationType::LIST_SCHEMAS, "schemas",
       std::nullopt},
      {[&] { return m.list_schemas(ident("missing"), std::nullopt); }, OperationType::LIST_SCHEMAS, std::nullopt,
       std::nullopt},
      {[&] { return m.list_tables(pattern("%"), std::nullopt, std::nullopt, std::nullopt); },
       OperationType::LIST_TABLES, "t-*", std::nullopt},
      {[&] { return m.list_tables(pattern("_"), std::nullopt, std::nullopt, std::nullopt); },
       OperationType::LIST_TABLES, std::nullopt, std::nullopt},
      {[&] { return m.list_columns(std::nullopt, pattern(""), std::nullopt, std::nullopt); },
       OperationType::LIST_COLUMNS, std::nullopt, std::nullopt},
      {[&] { return m.primary_keys(ident("c"), ident("s"), ident("t")); }, OperationType::LIST_PRIMARY_KEYS, "keys",
       std::nullopt},
      {[&] { return m.primary_keys(ident("c"), std::nullopt, ident("t")); }, OperationType::LIST_PRIMARY_KEYS,
       std::nullopt, "primary_keys requires a schema identifier"},
      {[&] {
         return m.foreign_keys(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
       },
       OperationType::LIST_CROSS_REFERENCES, std::nullopt, std::nullopt},
      {[&] { return m.functions(std::nullopt, std::nullopt, std::nullopt); }, OperationType::LIST_FUNCTIONS,
       std::nullopt, "transport call not used by this test"},
      {[&] { return m.procedures(std::nullopt, std::nullopt, std::nullopt); }, OperationType::TYPE_UNSPECIFIED,
       std::nullopt, "transport call not used by this test"},
      {[&] { return m.procedure_columns(std::nullopt, std::nullopt, std::nullopt, std::nullopt); },
       OperationType::TYPE_UNSPECIFIED, std::nullopt, "transport call not used by this test"},
      {[&] { return m.type_info(); }, OperationType::LIST_TYPE_INFO, std::nullopt, std::nullopt},
      {[&] { return m.table_types(); }, OperationType::LIST_TABLE_TYPES, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    { auto stream = c.call(); }  // released unread
    // Events accumulate on the fixture's connection, so call i must bring the count to exactly i +
    // 1.
    auto events = connection_->events();
    ASSERT_EQ(events.size(), i + 1) << i;
    const auto& event = events.back();
    EXPECT_EQ(event.state.operation_type, c.operation) << i;
    EXPECT_EQ(event.state.statement_type, telemetry::models::StatementType::METADATA) << i;
    EXPECT_EQ(event.state.statement_id, c.statement_id) << i;
    EXPECT_EQ(event.error, c.error) << i;
    // Successful calls, short cuts included, report inline Arrow without compression, and failed
    // calls report no format.
    if (!c.error) {
      EXPECT_EQ(event.state.result_format, ExecutionResultFormat::INLINE_ARROW) << i;
      EXPECT_EQ(event.state.compressed, false) << i;
    } else {
      EXPECT_EQ(event.state.result_format, std::nullopt) << i;
    }
  }
}

// The catalogs are listed once, then each matching catalog gets its own request. The answers merge
// into one stream sorted by catalog name.
TEST_F(MetadataFacade, FanOutAsksOnlyMatchingCatalogsAndMerges) {
  std::vector<std::string> catalogs;
  // Odd numbers get Fan and even numbers get fan, so fan% must match regardless of case to reach
  // all twenty. The descending order means sorted output cannot simply follow the listing order.
  for (int i = 19; i >= 0; --i) catalogs.push_back((i % 2 ? "Fan" : "fan") + std::to_string(i));
  catalogs.push_back("other");
  auto transport = std::make_shared<CatalogDouble>(catalogs);
  // fan4 vanishes between the listing and its request, and its not-found is dropped instead of
  // failing the call.
  transport->table_errors.emplace("fan4", not_found());
  auto m = facade(transport);

  auto stream = m.list_tables(pattern("fan%"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto names = table_cats(*stream);
  std::vector<std::string> expected;
  for (const auto& c : catalogs) {
    if (c != "other" && c != "fan4") expected.push_back(c);
  }
  // std::sort compares bytes, so every Fan name comes before every fan name, and fan10 comes
  // before fan2.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // one batch, sorted, without the vanished catalog

  auto requests = transport->requests();
  EXPECT_EQ(requests.front(), "catalogs");
  // One listing plus twenty table requests, fan4 included.
  EXPECT_EQ(requests.size(), 21u);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "tables other"), 0);
  // No more than eight table requests may overlap.
  EXPECT_LE(transport->peak.load(), 8);
  // Each answered catalog's statement was closed before the answer; the
  // listing's in the background.
  ASSERT_TRUE(test_support::eventually([&] { return transport->closed().size() == 20u; }));
  // The twenty closes are the nineteen answered catalogs plus the listing; fan4 produced no
  // statement.
  auto closes = transport->closed();
  std::set<std::string> closed(closes.begin(), closes.end());
  EXPECT_TRUE(closed.contains("listing"));
  EXPECT_FALSE(closed.contains("t-fan4"));
}

// All twelve catalogs match c_%, and the first one fails with PermissionDenied. That error comes
// back from the call instead of an empty result.
TEST_F(MetadataFacade, FanOutFailsWithTheFirstFailingCatalog) {
  std::vector<std::string> catalogs;
  for (int i = 0; i < 12; ++i) catalogs.push_back("c" + std::to_string(i));
  auto transport = std::make_shared<CatalogDouble>(catalogs);
  transport->table_errors.emplace("c0", Error::new_(ErrorCode::PermissionDenied).message("no"));
  auto m = facade(transport);
  auto stream = m.list_tables(pattern("c_%"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code, ErrorCode::PermissionDenied);
  // At most the first eight were started; none after the failure, which came first.
  auto requests = transport->requests();
  EXPECT_LE(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.starts_with("tables"); }),
            8);
}

// A pattern that matches no listed catalog gives an empty stream and one debug log with the
// counts. An escaped underscore with no wildcard names a single catalog, which is asked for
// directly without a listing. A %% pattern counts as match-all and is sent with no catalog.
TEST_F(MetadataFacade, FanOutWithoutMatchesOrWithALiteralCatalog) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{"main", "MAIN", "my_cat"});
  auto m = facade(transport);
  auto capture = logging::testing::capture();
  auto none = m.list_tables(pattern("zz%"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->next_batch(), nullptr);
  // The single fan-out must log exactly one event with this message.
  auto events = test_support::events_with(capture, logging::Level::Debug, "list_tables catalog wildcard fan-out");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "selvandrix_sql_kernel::metadata_v0");
  EXPECT_EQ(test_support::field_of(events[0], "catalog_pattern"), "zz%");
  // Counts are logged as text.
  EXPECT_EQ(test_support::field_of(events[0], "catalogs_enumerated"), "3");
  EXPECT_EQ(test_support::field_of(events[0], "catalogs_matched"), "0");
  auto exact = m.list_tables(pattern("my\\_cat"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(exact);
  auto all = m.list_tables(pattern("%%"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  // The only catalogs request came from the zz% call, and my\_cat is sent unescaped as my_cat.
  EXPECT_EQ(transport->requests(), (std::vector<std::string>{"catalogs", "tables my_cat", "tables *"}));
}

// type_info and table_types are answered without using the transport.
TEST_F(MetadataFacade, StaticResultsAskNothing) {
  auto transport = std::make_shared<CatalogDouble>(std::vector<std::string>{});
  auto m = facade(transport);
  auto info = m.type_info();
  ASSERT_TRUE(info);
  // The type table holds twenty rows.
  EXPECT_EQ((*info->next_batch())->num_rows(), 20);
  auto types = m.table_types();
  ASSERT_TRUE(types);
  EXPECT_EQ((*types->next_batch())->num_rows(), 0);  // the double's list is empty
  EXPECT_TRUE(transport->requests().empty());
}

}  // namespace
