-- Sixteen requests per write; wrk counts each answer as one request.
init = function(args)
  local requests = {}
  for i = 1, 16 do
    requests[i] = wrk.format(nil, "/healthz")
  end
  pipelined = table.concat(requests)
end

request = function()
  return pipelined
end
