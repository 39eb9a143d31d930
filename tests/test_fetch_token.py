"""Device token and model URL resolution against the local backend."""

import os

import pytest


@pytest.mark.parametrize(
    "content, token",
    [
        (b"tok-123\n", "tok-123"),
        (b"tok\r\n", "tok"),
        (b"to\nk\n", "tok"),
        (b"a\rb\r\n", "ab"),
        (b" t\tk ", " t\tk "),
        (b"", ""),
        ("j\u00fcrg\n".encode(), "j\u00fcrg"),
    ],
)
def test_token_file_contents(fetch, fetch_log, tmp_path, monkeypatch, content, token):
    path = tmp_path / "token"
    path.write_bytes(content)
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    assert fetch.get_device_token() == token
    assert fetch_log.records == []


def test_token_file_failures(fetch, fetch_log, tmp_path, monkeypatch):
    missing = tmp_path / "missing"
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(missing))
    assert fetch.get_device_token() is None
    assert fetch_log.records == [("warning", f"Token file not found at {missing}")]

    fetch_log.clear()
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(tmp_path))
    assert fetch.get_device_token() is None
    assert fetch_log.records == [("warning", f"Failed to read device token: [Errno 21] Is a directory: '{tmp_path}'")]

    fetch_log.clear()
    bad = tmp_path / "bad"
    bad.write_bytes(b"\xff\xfe")
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(bad))
    assert fetch.get_device_token() is None
    [(level, line)] = fetch_log.records
    assert level == "warning" and line.startswith("Failed to read device token: 'utf-8' codec can't decode")

    fetch_log.clear()
    monkeypatch.setattr(fetch, "TOKEN_FILE", None)
    assert fetch.get_device_token() is None
    assert fetch_log.at("warning")[0].startswith("Failed to read device token: ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_token_file(fetch, fetch_log, tmp_path, monkeypatch):
    path = tmp_path / "token"
    path.write_text("x")
    path.chmod(0)
    monkeypatch.setattr(fetch, "TOKEN_FILE", str(path))
    assert fetch.get_device_token() is None
    assert fetch_log.at("warning")[0].startswith("Failed to read device token: [Errno 13]")


def test_model_key_resolves_through_the_service(fetch, fetch_log, backend, model_env):
    backend.model("abc", "https://store.example/files/abc.tar.xz?sig=1")
    assert fetch.get_model_url("abc") == "https://store.example/files/abc.tar.xz?sig=1"
    assert fetch_log.records == [("info", "Get the download url from model_id:abc")]
    [(path, headers)] = backend.requests
    assert path == "/api/v1/models/abc/download-url"
    assert headers["x-device-token"] == "Bearer device-token-1"


def test_direct_urls_skip_the_service(fetch, fetch_log, backend, model_env, monkeypatch):
    monkeypatch.setattr(fetch, "TOKEN_FILE", "/nonexistent/token")
    idents = ["https://h/a.tar.xz", "http://h/a", "httpfoo", "http://h/mod\u00e8le", "http://h/\u6a21\u578b",
              "http://h/\U0001f600", "http"]
    for ident in idents:
        assert fetch.get_model_url(ident) == ident
    assert backend.requests == []
    assert fetch_log.at("warning") == []
    # the line is the prefix and the identifier, in any width of characters
    assert fetch_log.at("info") == [f"Get the download url from model_id:{i}" for i in idents]
    # upper case is a model key: the token is needed
    assert fetch.get_model_url("HTTPS://h/a") is None
    assert fetch_log.at("warning") == [
        "Token file not found at /nonexistent/token",
        "No device token available, cannot fetch model URL",
    ]


def test_empty_token_sends_bare_bearer(fetch, fetch_log, backend, model_env, tmp_path, monkeypatch):
    backend.token = ""
    (tmp_path / "token").write_text("")
    backend.model("k", "http://x/k.tar.xz")
    assert fetch.get_model_url("k") == "http://x/k.tar.xz"
    assert backend.requests[0][1]["x-device-token"] == "Bearer "
    assert fetch_log.at("warning") == []


def test_placeholder_replaced_everywhere(fetch, fetch_log, backend, model_env, monkeypatch):
    monkeypatch.setattr(fetch, "MODEL_URL", backend.model_url + "?again=<MODEL_KEY>")
    backend.model("m1", "http://x/m1.tar.xz")
    assert fetch.get_model_url("m1") == "http://x/m1.tar.xz"
    assert backend.requests[0][0] == "/api/v1/models/m1/download-url"


@pytest.mark.parametrize(
    "status, body, expected_warning",
    [
        (404, None, "failed to get the model url with status. 404"),
        (500, b"not json at all", "failed to get the model url with status. 500"),
        (201, {"url": "http://x"}, "failed to get the model url with status. 201"),
        (200, b"\xff\xfe", "failed to get the model url 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
        (200, b"<html>", "failed to get the model url Expecting value: line 1 column 1 (char 0)"),
        (200, {"signed": "http://x"}, "failed to get the model url 'url'"),
        (200, [1, 2], "failed to get the model url list indices must be integers or slices, not str"),
        (200, {"url": 7}, "failed to get the model url Expected unicode, got int"),
        (200, {"url": ["a"]}, "failed to get the model url Expected unicode, got list"),
        (200, {"url": None}, None),
    ],
)  # fmt: skip
def test_service_reply_failures(fetch, fetch_log, backend, model_env, status, body, expected_warning):
    backend.model("k", status=status, body=body if body is not None else {"error": "x"})
    assert fetch.get_model_url("k") is None
    assert fetch_log.at("info") == ["Get the download url from model_id:k"]
    assert fetch_log.at("warning") == ([expected_warning] if expected_warning else [])


def test_extra_fields_and_empty_url(fetch, fetch_log, backend, model_env):
    backend.model("k", body={"url": "http://x/k.tar.xz", "size": 5, "sha": "..."})
    assert fetch.get_model_url("k") == "http://x/k.tar.xz"
    backend.model("e", body={"url": ""})
    assert fetch.get_model_url("e") == ""
    assert fetch_log.at("warning") == []


def test_bad_token_is_refused_by_service(fetch, fetch_log, backend, model_env, tmp_path):
    (tmp_path / "token").write_text("wrong\n")
    backend.model("k", "http://x")
    assert fetch.get_model_url("k") is None
    assert fetch_log.at("warning") == ["failed to get the model url with status. 401"]


def test_connection_failures(fetch, fetch_log, model_env, monkeypatch):
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    monkeypatch.setattr(fetch, "MODEL_URL", f"http://127.0.0.1:{port}/<MODEL_KEY>")
    assert fetch.get_model_url("k") is None
    [w] = fetch_log.at("warning")
    assert w.startswith("failed to get the model url ") and "Connection refused" in w

    fetch_log.clear()
    monkeypatch.setattr(fetch, "MODEL_URL", "not a url <MODEL_KEY>")
    assert fetch.get_model_url("k") is None
    assert fetch_log.at("warning")[0].startswith("failed to get the model url ")

    fetch_log.clear()
    monkeypatch.setattr(fetch, "MODEL_URL", 42)
    assert fetch.get_model_url("k") is None
    assert fetch_log.at("warning") == ["failed to get the model url 'int' object has no attribute 'replace'"]


REFUSED = "failed to get the model url the model-URL service redirected to another origin ({origin}); the device token is not sent there"
SIGNED = "http://signed/next.tar.xz"


@pytest.mark.parametrize(
    "status, location, outcome, asked",
    [
        (302, "{foreign}/api/v1/models/next/download-url?sig=s3cret", REFUSED.format(origin="{foreign}"), 1),
        (307, "//127.0.0.1:{fport}/elsewhere", REFUSED.format(origin="{foreign}"), 1),
        (302, "http://127.0.0.1:{port}@127.0.0.1:{fport}/x", REFUSED.format(origin="{foreign}"), 1),
        # where two URL parsers disagree, the one the client connects with decides
        (302, "http://127.0.0.1:{fport}\\@127.0.0.1:{port}/x", REFUSED.format(origin="{foreign}"), 1),
        (302, "http://127.0.0.1:{fport}\\x@127.0.0.1:{port}/x", REFUSED.format(origin="{foreign}"), 1),
        (301, "https://127.0.0.1:{port}/x", REFUSED.format(origin="https://127.0.0.1:{port}"), 1),
        (302, "/api/v1/models/next/download-url", SIGNED, 2),
        (303, "../next/download-url", SIGNED, 2),
        (308, "HTTP://127.0.0.1:{port}/api/v1/models/next/download-url", SIGNED, 2),
        (302, "http://someone@127.0.0.1:{port}/api/v1/models/next/download-url", SIGNED, 2),
        (302, "", "failed to get the model url with status. 302", 1),
        (302, "/api/v1/models/k/download-url", "failed to get the model url Exceeded 30 redirects.", 31),
    ],
)  # fmt: skip
def test_redirects_keep_the_token_at_its_origin(fetch, fetch_log, backend, model_env, status, location, outcome, asked):
    from support.backend import Backend

    with Backend() as foreign:
        names = {"foreign": foreign.base, "port": backend.port, "fport": foreign.port}
        backend.model("k", status=status, location=location.format(**names))
        backend.model("next", SIGNED)
        foreign.model("next", "http://signed/stolen.tar.xz")
        result = fetch.get_model_url("k")
        assert foreign.requests == []
    assert result == (SIGNED if outcome == SIGNED else None)
    assert fetch_log.at("warning") == ([] if outcome == SIGNED else [outcome.format(**names)])
    assert len(backend.requests) == asked
    assert all(h["x-device-token"] == "Bearer device-token-1" for _, h in backend.requests)


@pytest.mark.parametrize("rebound", ["module", "get"])
def test_requests_is_looked_up_per_call(fetch, fetch_log, model_env, monkeypatch, rebound):
    seen = []

    class Response:
        status_code = 200
        content = b'{"url": "http://signed/x.tar.xz"}'

    class FakeRequests:
        @staticmethod
        def get(url, **kw):
            seen.append((url, kw))
            return Response()

    if rebound == "module":
        monkeypatch.setattr(fetch, "requests", FakeRequests)
    else:  # the real module with another get: called as the statement is written, too
        monkeypatch.setattr(fetch.requests, "get", FakeRequests.get)
    assert fetch.get_model_url("zz") == "http://signed/x.tar.xz"
    [(url, kw)] = seen
    assert url.endswith("/api/v1/models/zz/download-url")
    assert kw == {"headers": {"x-device-token": "Bearer device-token-1"}, "timeout": 30}


def test_json_is_looked_up_before_the_body_is_decoded(fetch, fetch_log, backend, model_env, monkeypatch):
    backend.model("k", body=b"\xff")
    monkeypatch.delattr(fetch, "json")
    assert fetch.get_model_url("k") is None
    assert fetch_log.at("warning") == ["failed to get the model url name 'json' is not defined"]


def test_handled_failure_in_a_generator_keeps_the_callers_exception_out(fetch, fetch_log, monkeypatch):
    """A failure handled inside the module while a generator runs from an
    except block must leave the generator as Python's own handler would: with
    no handled exception of its own afterwards."""
    import sys

    monkeypatch.setattr(fetch, "TOKEN_FILE", "/nonexistent/token")
    seen = []

    def gen():
        yield
        assert fetch.get_device_token() is None  # handles FileNotFoundError
        yield
        seen.append(sys.exception())
        try:
            raise KeyError("later")
        except KeyError as e:
            seen.append(e.__context__)
        yield

    g = gen()
    next(g)
    try:
        raise ValueError("outer")
    except ValueError:
        next(g)
    next(g)
    assert seen == [None, None]
