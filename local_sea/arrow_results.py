"""Results as the service delivers them: service type names for the manifest,
Arrow IPC streams with the service's Arrow types, and LZ4 frames.

DuckDB answers in its own Arrow types; each column is mapped to the type the
service would name and to the Arrow type the service would put in the stream
(decimals as decimal128, timestamps in microseconds, "Etc/UTC" for TIMESTAMP,
no zone for TIMESTAMP_NTZ, intervals as year-month or day-time intervals).
"""

import ctypes
import struct
from dataclasses import dataclass

import lz4.frame
import pyarrow as pa

UTC_ZONE = "Etc/UTC"


# pyarrow offers no constructor for the year-month and day-time interval
# types, nor Python arrays of them. The types are imported from their C data
# interface format strings; interval columns are built with a storage type of
# the same memory layout (int32 for months, int64 for day and millisecond
# pairs) and the batch is re-imported under the interval schema.

class _CSchema(ctypes.Structure):
    pass


_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(_CSchema))
_CSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p), ("release", _RELEASE), ("private_data", ctypes.c_void_p),
]


@_RELEASE
def _release_schema(schema):
    schema.contents.release = _RELEASE()


class _CArray(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.c_void_p),
        ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


def _type_from_format(fmt):
    c_schema = _CSchema(fmt, b"", None, 2, 0, None, None, _release_schema, None)
    return pa.DataType._import_from_c(ctypes.addressof(c_schema))


MONTH_INTERVAL = _type_from_format(b"tiM")
DAY_TIME_INTERVAL = _type_from_format(b"tiD")


def relabel(batch, schema):
    """The same batch buffers under another schema of identical layout."""
    c_array = _CArray()
    batch._export_to_c(ctypes.addressof(c_array))
    return pa.RecordBatch._import_from_c(ctypes.addressof(c_array), schema)


# ---------------------------------------------------------------- type mapping

@dataclass
class ColumnPlan:
    type_text: str
    storage: pa.DataType      # what the column is built as
    wire: pa.DataType         # what the stream declares
    has_interval: bool = False


_SIMPLE = [
    (pa.types.is_boolean, "BOOLEAN", pa.bool_()),
    (pa.types.is_int8, "TINYINT", pa.int8()),
    (pa.types.is_int16, "SMALLINT", pa.int16()),
    (pa.types.is_int32, "INT", pa.int32()),
    (pa.types.is_int64, "BIGINT", pa.int64()),
    # Unsigned integers widen to the next signed type that holds them.
    (pa.types.is_uint8, "SMALLINT", pa.int16()),
    (pa.types.is_uint16, "INT", pa.int32()),
    (pa.types.is_uint32, "BIGINT", pa.int64()),
    (pa.types.is_uint64, "DECIMAL(20,0)", pa.decimal128(20, 0)),
    (pa.types.is_float16, "FLOAT", pa.float32()),
    (pa.types.is_float32, "FLOAT", pa.float32()),
    (pa.types.is_float64, "DOUBLE", pa.float64()),
    (lambda t: pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t),
     "STRING", pa.string()),
    (lambda t: (pa.types.is_binary(t) or pa.types.is_large_binary(t)
                or pa.types.is_fixed_size_binary(t) or pa.types.is_binary_view(t)),
     "BINARY", pa.binary()),
    (pa.types.is_date, "DATE", pa.date32()),
]


def _is_any_list(t):
    return pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t)


def plan_type(t, year_month=False):
    """The service type text, storage type and wire type for DuckDB's Arrow type t."""
    if pa.types.is_null(t):
        return ColumnPlan("VOID", pa.null(), pa.null())
    for test, text, arrow_type in _SIMPLE:
        if test(t):
            return ColumnPlan(text, arrow_type, arrow_type)
    if pa.types.is_decimal(t):
        precision, scale = min(t.precision, 38), min(t.scale, 38)
        arrow_type = pa.decimal128(precision, scale)
        return ColumnPlan(f"DECIMAL({precision},{scale})", arrow_type, arrow_type)
    if pa.types.is_timestamp(t):
        if t.tz is None:
            return ColumnPlan("TIMESTAMP_NTZ", pa.timestamp("us"), pa.timestamp("us"))
        return ColumnPlan("TIMESTAMP", pa.timestamp("us", UTC_ZONE), pa.timestamp("us", UTC_ZONE))
    if pa.types.is_interval(t) or pa.types.is_duration(t):
        if year_month:
            return ColumnPlan("INTERVAL YEAR TO MONTH", pa.int32(), MONTH_INTERVAL, True)
        return ColumnPlan("INTERVAL DAY TO SECOND", pa.int64(), DAY_TIME_INTERVAL, True)
    if _is_any_list(t):
        item = plan_type(t.value_type, year_month)
        return ColumnPlan(f"ARRAY<{item.type_text}>", pa.list_(pa.field("item", item.storage)),
                          pa.list_(pa.field("item", item.wire)), item.has_interval)
    if pa.types.is_struct(t):
        members = [(t.field(i).name, plan_type(t.field(i).type, year_month)) for i in range(t.num_fields)]
        text = ", ".join(f"{name}: {member.type_text}" for name, member in members)
        return ColumnPlan(f"STRUCT<{text}>",
                          pa.struct([pa.field(name, m.storage) for name, m in members]),
                          pa.struct([pa.field(name, m.wire) for name, m in members]),
                          any(m.has_interval for _, m in members))
    if pa.types.is_map(t):
        key, value = plan_type(t.key_type, year_month), plan_type(t.item_type, year_month)
        return ColumnPlan(f"MAP<{key.type_text}, {value.type_text}>",
                          pa.map_(key.storage, value.storage), pa.map_(key.wire, value.wire),
                          key.has_interval or value.has_interval)
    if pa.types.is_dictionary(t):
        return plan_type(t.value_type, year_month)
    # TIME, UUID, BIT and the like have no service type: they travel as text.
    return ColumnPlan("STRING", pa.string(), pa.string())


def type_name_of(type_text):
    for i, ch in enumerate(type_text):
        if ch in " (<":
            return type_text[:i]
    return type_text


def column_info(name, position, plan):
    """One "columns" entry of the manifest."""
    info = {"name": name, "type_name": type_name_of(plan.type_text),
            "type_text": plan.type_text, "position": position}
    if info["type_name"] == "DECIMAL":
        precision, scale = plan.type_text[len("DECIMAL("):-1].split(",")
        info["type_precision"] = int(precision)
        info["type_scale"] = int(scale)
    if info["type_name"] == "INTERVAL":
        info["type_interval_type"] = plan.type_text[len("INTERVAL "):]
    return info


# ------------------------------------------------------------ value conversion

def _interval_values(value, t):
    """Every non-null interval inside one value of type t."""
    if value is None:
        return
    if pa.types.is_interval(t):
        yield value
    elif pa.types.is_duration(t):
        yield pa.MonthDayNano([0, 0, int(value.total_seconds() * 1_000_000) * 1000])
    elif _is_any_list(t):
        for item in value:
            yield from _interval_values(item, t.value_type)
    elif pa.types.is_struct(t):
        for i in range(t.num_fields):
            yield from _interval_values(value[t.field(i).name], t.field(i).type)
    elif pa.types.is_map(t):
        for key, item in value:
            yield from _interval_values(key, t.key_type)
            yield from _interval_values(item, t.item_type)


def _storage_value(value, t, year_month):
    """One Python value of DuckDB type t in the storage form of its plan."""
    if value is None:
        return None
    if pa.types.is_interval(t) or pa.types.is_duration(t):
        if pa.types.is_duration(t):
            months, days, nanos = 0, 0, int(value.total_seconds() * 1_000_000) * 1000
        else:
            months, days, nanos = value.months, value.days, value.nanoseconds
        if year_month:
            return months
        # A day-time interval has no months: a month counts as 30 days.
        millis = int(nanos / 1_000_000)
        return struct.unpack("<q", struct.pack("<ii", months * 30 + days, millis))[0]
    if _is_any_list(t):
        return [_storage_value(v, t.value_type, year_month) for v in value]
    if pa.types.is_struct(t):
        return {t.field(i).name: _storage_value(value[t.field(i).name], t.field(i).type, year_month)
                for i in range(t.num_fields)}
    if pa.types.is_map(t):
        return [(_storage_value(k, t.key_type, year_month), _storage_value(v, t.item_type, year_month))
                for k, v in value]
    return value


def _is_year_month(values, t):
    """A column holds year-month intervals when every interval in it has only months."""
    found = False
    for value in values:
        for interval in _interval_values(value, t):
            found = True
            if interval.days or interval.nanoseconds:
                return False
    return found


@dataclass
class ServiceTable:
    """A result in the service's types: storage-typed data plus the wire schema."""
    table: pa.Table
    wire_schema: pa.Schema
    columns: list


def to_service_table(duck_table):
    storage_fields, wire_fields, arrays, columns = [], [], [], []
    for position, name in enumerate(duck_table.column_names):
        column = duck_table.column(position)
        plan = plan_type(column.type)
        if plan.has_interval:
            values = column.to_pylist()
            year_month = _is_year_month(values, column.type)
            plan = plan_type(column.type, year_month)
            array = pa.array([_storage_value(v, column.type, year_month) for v in values],
                             type=plan.storage)
        else:
            array = column.cast(plan.storage)
        storage_fields.append(pa.field(name, plan.storage))
        wire_fields.append(pa.field(name, plan.wire))
        arrays.append(array)
        columns.append(column_info(name, position, plan))
    table = pa.Table.from_arrays(arrays, schema=pa.schema(storage_fields))
    return ServiceTable(table, pa.schema(wire_fields), columns)


# --------------------------------------------------------------- IPC and LZ4

# What a writer appends when it ends a stream with the marker: a continuation
# word and a zero length.
END_OF_STREAM = b"\xff\xff\xff\xff\x00\x00\x00\x00"


def ipc_stream(table, wire_schema, batch_rows, end_marker=True):
    """The Arrow IPC stream (schema, then record batches) of a storage-typed table.

    Without `end_marker` the stream just ends after its last message.
    """
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, wire_schema) as writer:
        for batch in table.to_batches(max_chunksize=batch_rows):
            writer.write_batch(relabel(batch, wire_schema))
    data = sink.getvalue().to_pybytes()
    if not end_marker:
        assert data.endswith(END_OF_STREAM)
        data = data[:-len(END_OF_STREAM)]
    return data


def lz4_frames(data, frames):
    """data compressed as `frames` concatenated LZ4 frames, cut at uneven offsets.

    The cuts fall a few bytes past round fractions, so frame boundaries land
    inside IPC messages; with more than one frame an empty frame follows the
    first one.
    """
    cuts = sorted({min(len(data), len(data) * k // frames + 7 * k) for k in range(1, frames)})
    pieces, start = [], 0
    for cut in cuts + [len(data)]:
        pieces.append(data[start:cut])
        start = cut
    if frames > 1:
        pieces.insert(1, b"")
    return b"".join(lz4.frame.compress(p, block_checksum=True, content_checksum=True) for p in pieces)


def corrupt(data):
    """data with one byte flipped in the middle, so that decoding fails."""
    if not data:
        return data
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
