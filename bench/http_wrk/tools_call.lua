-- wrk: POSTs a JSON-RPC tools/call with an id unique across threads. TOOL, ARGS and SESSION come
-- from the environment (SESSION may be empty for a server without sessions); ACCEPT is the Accept
-- header, so that JSON replies and event-stream replies can each be measured.
local tool = os.getenv("TOOL") or "get_working_directory"
local args = os.getenv("ARGS") or "{}"
local session = os.getenv("SESSION") or ""
local accept = os.getenv("ACCEPT") or "application/json, text/event-stream"
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(_)
  counter = tid * 1000000000
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = accept
  if session ~= "" then wrk.headers["Mcp-Session-Id"] = session end
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}', counter, tool, args)
  return wrk.format(nil, nil, nil, body)
end

function response(status, _, _)
  if status ~= 200 then failures = (failures or 0) + 1 end
end
