-- wrk.lua: the request that bench/run.sh sends, and the one line it reads back.
--
-- Environment:
--   BENCH_METHOD  GET (default) or POST
--   BENCH_BODY    a URL-encoded form body (sent with its Content-Type when set)
--   BENCH_TOKEN   a bearer token for the "Authorization" header
--   BENCH_ENCODING  a value for the "Accept-Encoding" header ("gzip")
--
-- At the end it prints, besides wrk's own report:
--   RESULT <requests/s> <p50 ms> <p99 ms> <non-2xx/3xx replies> <socket errors> <requests>

local method = os.getenv("BENCH_METHOD")
local body = os.getenv("BENCH_BODY")
local token = os.getenv("BENCH_TOKEN")
local encoding = os.getenv("BENCH_ENCODING")

wrk.method = (method ~= nil and method ~= "") and method or "GET"
if body ~= nil and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
if token ~= nil and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end
if encoding ~= nil and encoding ~= "" then
  wrk.headers["Accept-Encoding"] = encoding
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %.3f %d %d %d\n",
    summary.requests / seconds,
    latency:percentile(50) / 1000,
    latency:percentile(99) / 1000,
    e.status,
    e.connect + e.read + e.write + e.timeout,
    summary.requests))
end
