// The handler of a table row, made from its Service operation: the JSON arguments are read into the
// operation's request record, the operation runs with the call's context where it takes one, and
// its response record becomes the result (one text item with the record's JSON, and the record for
// structured content). Operations come in four shapes, all accepted:
//   R Op(const Req&) [const]    and    R Op(const Req&, const CallContext&) [const]
// where R is the response record or a Result of it.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sandbox/service.hpp"
#include "tools/output_schema.hpp"
#include "tools/tool.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::tools {

namespace detail {

template <class T>
struct ResponseOf {
  using type = T;  // an operation that cannot fail
};
template <class T>
struct ResponseOf<Result<T>> {
  using type = T;
};

template <class Op>
struct OperationOf;
template <class R, class Req>
struct OperationOf<R (sandbox::Service::*)(const Req&)> {
  using Request = Req;
  using Response = typename ResponseOf<R>::type;
  static constexpr bool takesContext = false;
};
template <class R, class Req>
struct OperationOf<R (sandbox::Service::*)(const Req&) const> : OperationOf<R (sandbox::Service::*)(const Req&)> {};
template <class R, class Req>
struct OperationOf<R (sandbox::Service::*)(const Req&, const CallContext&)> {
  using Request = Req;
  using Response = typename ResponseOf<R>::type;
  static constexpr bool takesContext = true;
};
template <class R, class Req>
struct OperationOf<R (sandbox::Service::*)(const Req&, const CallContext&) const>
    : OperationOf<R (sandbox::Service::*)(const Req&, const CallContext&)> {};

}  // namespace detail

template <auto Op>
using RequestOf = typename detail::OperationOf<decltype(Op)>::Request;
template <auto Op>
using ResponseOf = typename detail::OperationOf<decltype(Op)>::Response;

// The record a loosely read call starts from: every field at its zero value, but for the defaults
// that hold even without a schema to fill them in.
template <class Req>
Req NewRequest() {
  return Req{};
}
// A client that leaves "recursive" out gets a recursive delete; only an explicit false changes it.
template <>
inline types::DeleteDirectoryRequest NewRequest<types::DeleteDirectoryRequest>() {
  types::DeleteDirectoryRequest req;
  req.Recursive = true;
  return req;
}

// The arguments read into Req the way reading says. Loose reading of arguments that are neither an
// object nor null, or of a member of the wrong kind, gives the reader's error.
template <class Req>
Result<Req> ReadArguments(const json::Value& arguments, ArgumentReading reading) {
  if (reading == ArgumentReading::Checked) {
    Req req{};
    if (Status st = json::FromValue(arguments, req); !st.ok()) return st.error();
    return req;
  }
  // Read straight from the parsed arguments: a large content is copied once, into the record.
  Req req = NewRequest<Req>();
  if (Status st = json::FromValueWholeDoubles(arguments, req); !st.ok()) return st.error();
  return req;
}

// Runs Op for one request; a plain response converts into a successful Result.
template <auto Op>
Result<ResponseOf<Op>> RunOperation(sandbox::Service& service, const RequestOf<Op>& req, const CallContext& ctx) {
  if constexpr (detail::OperationOf<decltype(Op)>::takesContext) {
    return (service.*Op)(req, ctx);
  } else {
    return (service.*Op)(req);
  }
}

// A handler over a typed function: the arguments are read into a Req first (an unreadable one
// gives an UnreadableArguments error and fn does not run).
template <class Req, class Fn>
Handler TypedHandler(Fn fn) {
  return [fn = std::move(fn)](const CallContext& ctx, const json::Value& arguments,
                              ArgumentReading reading) -> Result<std::optional<Output>> {
    Result<Req> req = ReadArguments<Req>(arguments, reading);
    if (!req.ok()) return UnreadableArguments(req.error());
    Result<Output> out = fn(ctx, req.value());
    if (!out.ok()) return out.error();
    return std::optional<Output>(std::move(out).value());
  };
}

// The handler of the row for Op, bound to service (which outlives every transport).
template <auto Op>
Handler OperationHandler(sandbox::Service& service) {
  return TypedHandler<RequestOf<Op>>([&service](const CallContext& ctx, const RequestOf<Op>& req) -> Result<Output> {
    Result<ResponseOf<Op>> resp = RunOperation<Op>(service, req, ctx);
    if (!resp.ok()) return resp.error();
    Output out;
    out.record = MakeRecord(std::move(resp).value());
    out.textFromRecord = true;
    return out;
  });
}

// A row for the Service member Op: its catalogue input schema, and the output schema derived from
// its response record.
Tool MakeTool(std::string_view name, std::string_view group, Annotations annotations,
              std::string_view networkDescription, std::string_view stdioDescription, json::Value outputSchema,
              Handler handler);

template <auto Op>
Tool OperationTool(sandbox::Service& service, std::string_view name, std::string_view group, Annotations annotations,
                   std::string_view networkDescription, std::string_view stdioDescription) {
  return MakeTool(name, group, std::move(annotations), networkDescription, stdioDescription,
                  OutputSchemaFor<ResponseOf<Op>>(), OperationHandler<Op>(service));
}

}  // namespace harborvault::tools
