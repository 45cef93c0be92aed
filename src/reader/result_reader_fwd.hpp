#pragma once
// Declarations of the result reader types for records that only hold them.
// Destroying an owned reader needs the full declaration of ResultReader.
namespace reader {

class ResultReader;
struct ChunkMetrics;

}  // namespace reader
