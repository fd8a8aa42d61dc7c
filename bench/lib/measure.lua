-- wrk script: prints one "BENCH_JSON {...}" line with the figures the driver needs.
--
-- Environment:
--   BENCH_BODY  when set, every request is a POST with this JSON body
--   BENCH_CAP   when > 0, each wrk thread stops after this many responses; the run's time
--               is then taken from the threads' own clocks (wrk itself always reports the
--               full -d duration), so the figures cover exactly the requests counted
--
-- Without BENCH_CAP no request()/response() callback is defined, which keeps wrk on its
-- fast path (one pre-built request, no Lua per response).

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clk_id, bench_timespec *tp);
]]
local kClockMonotonic = 1
local ts = ffi.new("bench_timespec")
local function now_us()
  ffi.C.clock_gettime(kClockMonotonic, ts)
  return tonumber(ts.tv_sec) * 1000000 + tonumber(ts.tv_nsec) / 1000
end

local body = os.getenv("BENCH_BODY")
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end
local cap = tonumber(os.getenv("BENCH_CAP") or "0") or 0

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

if cap > 0 then
  function init(args)
    counted = 0
    non_ok = 0
    first_us = 0
    last_us = 0
  end

  function request()
    if first_us == 0 then
      first_us = now_us()
    end
    return wrk.format()
  end

  function response(status, headers, body)
    counted = counted + 1
    last_us = now_us()
    if status ~= 200 then
      non_ok = non_ok + 1
    end
    if counted >= cap then
      wrk.thread:stop()
    end
  end
end

function done(summary, latency, requests)
  local requests_done = summary.requests
  local duration_us = summary.duration
  local non_ok = summary.errors.status
  if cap > 0 then
    requests_done, non_ok = 0, 0
    local first, last = nil, nil
    for _, t in ipairs(threads) do
      requests_done = requests_done + t:get("counted")
      non_ok = non_ok + t:get("non_ok")
      local f, l = t:get("first_us"), t:get("last_us")
      if f > 0 and (first == nil or f < first) then first = f end
      if l > 0 and (last == nil or l > last) then last = l end
    end
    duration_us = (first and last) and (last - first) or 0
  end
  io.write(string.format(
    'BENCH_JSON {"requests":%d,"duration_us":%.0f,"bytes":%d,"non_ok":%d,' ..
    '"connect_errors":%d,"read_errors":%d,"write_errors":%d,"timeouts":%d,' ..
    '"p50_us":%d,"p99_us":%d,"mean_us":%.1f,"max_us":%d}\n',
    requests_done, duration_us, summary.bytes, non_ok,
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout,
    latency:percentile(50), latency:percentile(99), latency.mean, latency.max))
end
