"""The telemetry endpoint: strict checking of the batch and its events."""

import json

import pytest

EVENT = {
    "workspace_id": 7,
    "frontend_log_event_id": "s-1",
    "context": {"client_context": {"user_agent": "ua"}, "timestamp_millis": 1},
    "entry": {"sql_driver_log": {
        "session_id": "s",
        "driver_connection_params": {"http_path": "/p", "mode": "SEA", "host_info": {"host_url": "h"},
                                     "auth_mech": "PAT", "enable_arrow": True},
        "auth_type": "pat",
        "sql_operation": {"statement_type": "SQL", "chunk_details": {"total_chunks_present": 2},
                          "operation_detail": {"operation_type": "CREATE_SESSION", "is_internal_call": False}},
        "error_info": {"error_name": "SqlError"},
        "operation_latency_ms": 3}},
}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def post(sea, events=(EVENT,), body=None, headers=(("Content-Type", "application/json"),), auth=True):
    if body is None:
        body = compact({"uploadTime": 5, "protoLogs": [e if isinstance(e, str) else compact(e) for e in events]})
    return sea.request("POST", "/telemetry-ext", body=body.encode(), headers=headers, auth=auth)


def test_a_valid_batch_is_accepted_and_kept(sea):
    assert post(sea).status == 200
    assert post(sea, events=()).status == 200
    assert sea.telemetry_batches() == [[EVENT], []]
    assert [e.path for e in sea.journal()] == ["/telemetry-ext", "/telemetry-ext"]


def with_change(path, value):
    """EVENT with the member at `path` (keys) replaced; value None removes it."""
    event = json.loads(json.dumps(EVENT))
    node = event
    for key in path[:-1]:
        node = node[key]
    if value is None:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return event


LOG = ("entry", "sql_driver_log")


@pytest.mark.parametrize("event, fault", [
    (with_change(("workspace_id",), None), "missing field `workspace_id`"),
    (with_change(("workspace_id",), "7"), "expected an integer"),
    (with_change(("workspace_id",), 2**63), "does not fit int64"),
    (with_change(LOG + ("sql_operation", "chunk_details", "total_chunks_present"), 2**31), "does not fit int32"),
    ({}, None),  # a null member, made below
    (with_change(LOG + ("sql_operation", "statement_type"), 2), "is not one of"),
    (with_change(LOG + ("sql_operation", "operation_detail", "operation_type"), "CREATE"), "is not one of"),
    (with_change(LOG + ("sql_operation", "operation_detail", "is_internal_call"), 0), "expected a boolean"),
    (with_change(LOG + ("driver_connection_params",), {"non_proxy_hosts": []}), "empty array"),
    (with_change(LOG + ("sql_driver_log_extra",), 1), "unknown field"),
    ({"frontend_log_event_id": "s-1", "workspace_id": 7}, "out of order"),
    ({"workspace_id": 7, "frontend_log_event_id": "s-1", "context": {"client_context": {}}}, "timestamp_millis"),
])
def test_breaches_of_the_event_format_are_refused(sea, event, fault):
    if fault is None:  # a null member instead of a left-out one
        event = with_change(LOG + ("auth_type",), "x")
        text = compact(event).replace('"auth_type":"x"', '"auth_type":null')
        fault = "is null"
    else:
        text = compact(event)
    response = post(sea, events=(text,))
    assert response.status == 400
    assert fault in response.json()["message"]
    assert response.json()["message"].startswith("protoLogs[0]")
    assert sea.telemetry_batches() == []


@pytest.mark.parametrize("body, fault", [
    ('{"protoLogs":[],"uploadTime":1}', "out of order"),
    ('{"uploadTime":1}', "missing field `protoLogs`"),
    ('{"uploadTime":1,"protoLogs":[{}]}', "array of strings"),
    ('{"uploadTime": 1,"protoLogs":[]}', "compactly"),
    ('{"uploadTime":1,"protoLogs":["{\\"workspace_id\\": 1,\\"frontend_log_event_id\\":\\"x\\"}"]}', "compactly"),
    ('{"uploadTime":1,"uploadTime":1,"protoLogs":[]}', "duplicate field"),
])
def test_breaches_of_the_batch_format_are_refused(sea, body, fault):
    response = post(sea, body=body)
    assert response.status == 400
    assert fault in response.json()["message"]


def test_token_and_content_type_are_required(sea):
    assert post(sea, auth=False).status == 401
    assert post(sea, headers=()).status == 400
    assert sea.request("GET", "/telemetry-ext").status == 405


def test_faults_act_on_the_endpoint(sea):
    sea.script_fault(path="/telemetry-ext$", status=503)
    sea.script_fault(path="/telemetry-ext$", status=401)
    assert post(sea).status == 503
    assert post(sea).status == 401
    assert post(sea).status == 200
    assert len(sea.telemetry_batches()) == 1


def test_batches_taken_unread_are_checked_from_the_journal(sea):
    from local_sea.telemetry import read_telemetry_request
    sea.settings(check_telemetry=0)
    broken = compact({"uploadTime": 5, "protoLogs": [compact(dict(EVENT, workspace_id="7"))]})
    assert post(sea, body=broken).status == 200
    assert post(sea, auth=False).status == 401
    assert post(sea, headers=()).status == 400
    [entry] = [e for e in sea.journal() if e.status == 200]
    with pytest.raises(Exception, match="workspace_id: expected an integer"):
        read_telemetry_request(entry.body.encode())
