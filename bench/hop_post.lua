-- wrk script of bench/hop: every request is a POST of the body in the file named by the first
-- argument (a GET without a body when it is "-"), with the headers given after it as
-- "name: value". At the end one line of figures
-- for the script to read, in microseconds, with the replies that were not 2xx counted apart so
-- that a refused request never passes for a fast one.
--   wrk ... -s bench/hop_post.lua URL -- BODY_FILE ["name: value" ...]

function init(args)
  if args[1] == "-" then
    wrk.method = "GET"
  else
    local file = assert(io.open(args[1], "rb"))
    wrk.method = "POST"
    wrk.body = file:read("*a")
    file:close()
    wrk.headers["Content-Type"] = "application/json"
  end
  for i = 2, #args do
    local name, value = args[i]:match("^([^:]+):%s*(.*)$")
    wrk.headers[name] = value
  end
end

function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    "HOP requests=%d seconds=%.3f p50_us=%d p99_us=%d non2xx=%d socket_errors=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
    errors.status, errors.connect + errors.read + errors.write + errors.timeout))
end
