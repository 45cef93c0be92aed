// Catalog metadata of the SEA transport. The queries themselves arrive with
// the catalog metadata work; until then they refuse.
#include "client/sea/transport.hpp"

#include "reader/result_reader.hpp"

namespace client::sea {

namespace {

Result<transport::ExecuteResult> not_available() {
  return Err(kernel_error::Error::not_implemented().message("catalog metadata queries are not available yet"));
}

}  // namespace

Result<transport::ExecuteResult> SeaRestTransport::list_catalogs(std::string_view, std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_schemas(std::string_view, std::optional<std::string_view>,
                                                                std::optional<std::string_view>, std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_tables(std::string_view, std::optional<std::string_view>,
                                                               std::optional<std::string_view>,
                                                               std::optional<std::string_view>,
                                                               const std::optional<std::vector<std::string>>&,
                                                               std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_columns(std::string_view, std::optional<std::string_view>,
                                                                std::optional<std::string_view>,
                                                                std::optional<std::string_view>,
                                                                std::optional<std::string_view>, std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_procedures(std::string_view, std::optional<std::string_view>,
                                                                   std::optional<std::string_view>,
                                                                   std::optional<std::string_view>, std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_functions(std::string_view, std::optional<std::string_view>,
                                                                  std::optional<std::string_view>,
                                                                  std::optional<std::string_view>, std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_procedure_columns(std::string_view,
                                                                          std::optional<std::string_view>,
                                                                          std::optional<std::string_view>,
                                                                          std::optional<std::string_view>,
                                                                          std::optional<std::string_view>,
                                                                          std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_primary_keys(std::string_view, std::string_view,
                                                                     std::string_view, std::string_view,
                                                                     std::stop_token) {
  return not_available();
}

Result<transport::ExecuteResult> SeaRestTransport::list_foreign_keys(std::string_view, std::optional<std::string_view>,
                                                                     std::optional<std::string_view>,
                                                                     std::optional<std::string_view>, std::string_view,
                                                                     std::string_view, std::string_view,
                                                                     std::stop_token) {
  return not_available();
}

std::vector<std::string> SeaRestTransport::list_table_types() const {
  return {"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"};
}

}  // namespace client::sea
