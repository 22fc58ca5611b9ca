/*
 * Pins down the operator command interface from request to output. Table tests run JSON requests
 * through decode_op_cmd and HTTP bytes or paths through http_parse_request and rest_api_route,
 * comparing the debug text of the result, so one string checks a whole request. The routing tests
 * expect the same command type that the JSON decoder yields, which op_cmd_answer then serves from
 * a ViewCtx. The last group checks how json_fn and json_list turn values into text under the flag
 * bits.
 */
#include "src/view/op_cmd.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/log.h"
#include "src/ospf/ospf_inst.h"
#include "src/view/rest_api.h"
#include "src/view/view_out.h"

namespace quarnrtd {
namespace {

// ---------------------------------------------------------------- decoding

struct Answered {
  // The request exactly as a client would send it.
  std::string text;
  std::string want;  // the request's text form
};

TEST(OpCmdDecode, AnsweredRequests) {
  const std::vector<Answered> cases = {
      {R"({"flags":[0],"target":{"System":"Overview"}})", "OpCmd { flags: EMPTY, target: System(Overview) }"},
      {R"({"target":{"System":"Overview"},"flags":[0]})", "OpCmd { flags: EMPTY, target: System(Overview) }"},
      {R"({"flags":{"bits":2},"target":{"System":"Overview"}})",
       "OpCmd { flags: JSON_PRETTY, target: System(Overview) }"},
      {R"([[0],{"Rib":{"Routes":[null,{"bits":3}]}}])",
       "OpCmd { flags: EMPTY, target: Rib(Routes(None, KERNEL | OSPFV2)) }"},
      {R"({"flags":{"bits":10},"target":{"Rib":{"Routes":["10.0.0.0/8",[1]]}}})",
       "OpCmd { flags: JSON_PRETTY | SORT, target: Rib(Routes(Some(10.0.0.0/8), KERNEL)) }"},
      {R"({"flags":{"bits":0},"target":{"Rib":{"Routes":[null,{"bits":0}]}}})",
       "OpCmd { flags: EMPTY, target: Rib(Routes(None, (empty))) }"},
      {R"({"flags":{"bits":16},"target":{"Bgp":{"Neighs":null}}})",
       "OpCmd { flags: DETAIL, target: Bgp(Neighs(None)) }"},
      {R"({"flags":{"bits":16},"target":{"Bgp":{"Neighs":"10.0.0.1"}}})",
       "OpCmd { flags: DETAIL, target: Bgp(Neighs(Some(10.0.0.1))) }"},
      {R"({"flags":{"bits":0},"target":{"OspfV2":{"Area":{"area_id":"0.0.0.0","intf_info_req":true,"neigh_info_req":false}}}})",
       "OpCmd { flags: EMPTY, target: OspfV2(Area(OspfV2RequestArea { area_id: Some(AreaId(0.0.0.0)), "
       "intf_info_req: true, intf_name: None, neigh_info_req: false, neigh_id: None })) }"},
      {R"({"flags":[0],"target":{"OspfV2":{"Area":[null,false,"eth0",true,"1.1.1.1"]}}})",
       "OpCmd { flags: EMPTY, target: OspfV2(Area(OspfV2RequestArea { area_id: None, "
       "intf_info_req: false, intf_name: Some(\"eth0\"), neigh_info_req: true, neigh_id: Some(RouterId(1.1.1.1)) })) }"},
      {R"({"flags":[0],"target":{"OspfV2":{"LsDb":"0.0.0.1"}}})",
       "OpCmd { flags: EMPTY, target: OspfV2(LsDb(AreaId(0.0.0.1))) }"},
      {R"({"flags":[0],"target":{"OspfV2":"AsLsDb"}})", "OpCmd { flags: EMPTY, target: OspfV2(AsLsDb) }"},
      {R"({"flags":[0],"target":{"OspfV2":{"NetworkRoutes":"192.0.2.5/24"}}})",
       "OpCmd { flags: EMPTY, target: OspfV2(NetworkRoutes(Some(192.0.2.5/24))) }"},
      {R"({"flags":[0],"target":{"OspfV2":{"RouterRoutes":null}}})",
       "OpCmd { flags: EMPTY, target: OspfV2(RouterRoutes(None)) }"},
      // Unknown members are skipped, whatever their value, at every record.
      {R"({"comment":{"x":[1,2,{"y":null}]},"flags":{"bits":1,"comment":"a","comment":"b"},"target":{"OspfV2":{"Area":{"comment":1,"area_id":null,"intf_info_req":false,"neigh_info_req":false}}}})",
       "OpCmd { flags: JSON_LINES, target: OspfV2(Area(OspfV2RequestArea { area_id: None, "
       "intf_info_req: false, intf_name: None, neigh_info_req: false, neigh_id: None })) }"},
      // Every byte value is a valid Flags.
      {R"({"flags":{"bits":255},"target":{"System":"Overview"}})",
       "OpCmd { flags: JSON_LINES | JSON_PRETTY | JSON_MACHINE | SORT | DETAIL, target: System(Overview) }"},
      {R"({"flags":{"bits":32},"target":{"System":"Overview"}})",
       "OpCmd { flags: (empty), target: System(Overview) }"},
      {R"({"flags":[0],"target":{"System":{"Intfs":null}}})", "OpCmd { flags: EMPTY, target: System(Intfs(None)) }"},
      {R"({"flags":[0],"target":{"System":{"Overview":null}}})", "OpCmd { flags: EMPTY, target: System(Overview) }"},
      // Escapes are allowed in names and keys.
      {R"({"flags":[0],"target":{"System":{"Intfs":"eth\u0030\t\"\ud83d\ude00"}}})",
       "OpCmd { flags: EMPTY, target: System(Intfs(Some(\"eth0\\t\\\"\xf0\x9f\x98\x80\"))) }"},
      {R"({"fl\u0061gs":[0],"target":{"System":"Overview"}})", "OpCmd { flags: EMPTY, target: System(Overview) }"},
      // JSON whitespace between tokens and after the value.
      {" \t\r\n{ \"flags\" : [ 0 ] ,\n\"target\" : { \"System\" : \"Overview\" } }  \n",
       "OpCmd { flags: EMPTY, target: System(Overview) }"},
  };
  for (const auto& c : cases) {
    auto r = decode_op_cmd(c.text);
    // Stops at the first refused text, because reading the value of a failed result below would
    // not be valid.
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(base::to_debug(*r), c.want) << c.text;
  }
}

TEST(OpCmdDecode, RefusedRequests) {
  // Most entries differ from an accepted request in one point. Unknown members are skipped, but a
  // known one given twice is refused. The bits must be a plain integer that fits a byte, so 256,
  // -0, 1e0 and 01 fail. An array must hold exactly its record's fields, so four of Area's five
  // are too few. The entry built with length 45 is a valid request of 44 characters and a NUL,
  // which the explicit length keeps in the string.
  const std::vector<std::string> cases = {
      "",
      "   ",
      R"({"flags":[0],"flags":[0],"target":{"System":"Overview"}})",
      R"({"target":{"System":"Overview"}})",
      R"({"flags":[0]})",
      R"({"flags":{"bits":256},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":-1},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":2.5},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":-0},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":1e0},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":"1"},"target":{"System":"Overview"}})",
      R"({"flags":{"bits":01},"target":{"System":"Overview"}})",
      R"({"flags":{},"target":{"System":"Overview"}})",
      R"({"flags":[0,1],"target":{"System":"Overview"}})",
      R"({"flags":[],"target":{"System":"Overview"}})",
      R"({"flags":{"bits":1,"bits":1},"target":{"System":"Overview"}})",
      R"({"flags":[0],"target":"System"})",
      R"({"flags":[0],"target":{"System":"Overview","Rib":"Overview"}})",
      R"({"flags":[0],"target":{}})",
      R"({"flags":[0],"target":{"system":"Overview"}})",
      R"({"flags":[0],"target":{"Ospf":"Overview"}})",
      R"({"flags":[0],"target":{"System":"Intfs"}})",
      R"({"flags":[0],"target":{"System":{"Overview":0}}})",
      R"({"flags":[0],"target":{"System":{"Overview":{}}}})",
      R"({"flags":[0],"target":{"System":"overview"}})",
      R"({"flags":[0],"target":{"System":{"Intfs":null,"Overview":null}}})",
      R"({"flags":[0],"target":{"System":{"Intfs":"\ud800"}}})",
      R"({"flags":[0],"target":{"OspfV2":{"LsDb":0}}})",
      R"({"flags":[0],"target":{"OspfV2":{"LsDb":"0.0.0"}}})",
      R"({"flags":[0],"target":{"OspfV2":"LsDb"}})",
      R"({"flags":[0],"target":{"Rib":"Routes"}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":[null]}}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":[null,[3],null]}}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":{"0":null,"1":[3]}}}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0\/8",[3]]}}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0/33",[3]]}}})",
      R"({"flags":[0],"target":{"Rib":{"Routes":["10.0.0.0",[3]]}}})",
      R"({"flags":[0],"target":{"OspfV2":{"Area":{"area_id":"0.0.0.0","intf_info_req":true}}}})",
      R"({"flags":[0],"target":{"OspfV2":{"Area":{"intf_info_req":1,"neigh_info_req":false}}}})",
      R"({"flags":[0],"target":{"OspfV2":{"Area":[null,false,null,false]}}})",
      R"({"flags":[0],"target":{"Bgp":{"Neighs":"10.0.0.256"}}})",
      R"({"flags":[0],"target":{"Bgp":"Neighs"}})",
      R"({"flags":[0],"target":{"System":"Overview"}}x)",
      R"({"flags":[0],"target":{"System":"Overview"}}{})",
      R"([[0],{"System":"Overview"},null])",
      R"([[0]])",
      // Only blank, tab, CR and LF are whitespace.
      "{\"flags\":[0],\"target\":{\"System\":\"Overview\"}}\f",
      "{\"flags\":[0],\"target\":{\"System\":\"Overview\"}}\xc2\xa0",
      std::string("{\"flags\":[0],\"target\":{\"System\":\"Overview\"}}\0", 45),
      // A raw control character inside a string, an unknown escape.
      "{\"flags\":[0],\"target\":{\"System\":{\"Intfs\":\"a\tb\"}}}",
      R"({"flags":[0],"target":{"System":{"Intfs":"\x41"}}})",
      R"({"flags":[0],"target":{"System":"Overview"},})",
      R"({"flags":[0],,"target":{"System":"Overview"}})",
      R"({'flags':[0],"target":{"System":"Overview"}})",
      R"({"flags":[0],"target":{"System":"Overview"})",
      R"({"flags":[0],"target":{"System":"Overv)",
      R"(nul)",
  };
  for (const auto& c : cases) {
    auto r = decode_op_cmd(c);
    // The message is built only if the assertion fails, which means a value exists, so reading *r
    // there is valid.
    ASSERT_FALSE(r.ok()) << c << " gave " << base::to_debug(*r);
    // Refusals share one text whatever the cause; only the error's kind, checked in the next test,
    // tells them apart.
    EXPECT_EQ(r.error().text, "JSON error") << c;
  }
}

TEST(OpCmdDecode, EndOfTextIsAnUnexpectedEnd) {
  // Each text is a valid beginning that stops too early: before any token, before the closing
  // braces, and inside a key.
  for (std::string t : {"", R"({"flags":[0],"target":{"System":"Overview")", R"({"flags":[0],"ta)"}) {
    auto r = decode_op_cmd(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, base::ErrorKind::UnexpectedEof) << t;
  }
  // This text is complete JSON of the wrong shape, so more input could not repair it and the kind
  // is InvalidData.
  auto r = decode_op_cmd(R"({"flags":[0],"target":"System"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
}

// The request object is level 1; a skipped member may nest to level 127.
TEST(OpCmdDecode, NestingLimitCountsSkippedMembers) {
  // Builds a valid request with an unknown member of the given number of nested arrays. As the
  // object around them is level 1, 126 arrays reach level 127 and pass, while 127 arrays reach
  // level 128 and fail.
  auto with_comment = [](int levels) {
    return R"({"flags":[0],"target":{"System":"Overview"},"comment":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(decode_op_cmd(with_comment(126)).ok());
  EXPECT_FALSE(decode_op_cmd(with_comment(127)).ok());
  // Far deeper than any valid request and never closed; it has to come back as an ordinary
  // refusal.
  EXPECT_FALSE(decode_op_cmd(std::string(100000, '[')).ok());
}

TEST(OpCmdText, BitSets) {
  // Zero has a name of its own in Flags but not in RequestOrigin, where it prints as "(empty)".
  EXPECT_EQ(Flags(0).text(), "EMPTY");
  EXPECT_EQ((Flags::JSON_PRETTY | Flags::SORT).text(), "JSON_PRETTY | SORT");
  // 0xe0 sets only bits without a name. It is not zero, so it prints "(empty)" and not "EMPTY";
  // with bit 0 added, 0xe1 prints just the name of that bit.
  EXPECT_EQ(Flags(0xe0).text(), "(empty)");
  EXPECT_EQ(Flags(0xe1).text(), "JSON_LINES");
  EXPECT_EQ(RequestOrigin(0).text(), "(empty)");
  EXPECT_EQ(RequestOrigin(0xfc).text(), "(empty)");
  EXPECT_EQ(RequestOrigin(3).text(), "KERNEL | OSPFV2");
  EXPECT_TRUE(Flags(0xff).contains(Flags::JSON_PRETTY | Flags::DETAIL));
  // contains asks for all the given bits: 0x02 is JSON_PRETTY alone, so DETAIL is missing.
  EXPECT_FALSE(Flags(0x02).contains(Flags::JSON_PRETTY | Flags::DETAIL));
  EXPECT_TRUE(RequestOrigin(3).contains(RequestOrigin::OSPFV2));
}

// Without the instance, BGP and OSPF requests fail naming the target.
TEST(OpCmdDispatch, MissingInstances) {
  // Left at its defaults, the context has neither a BGP nor an OSPF instance.
  ViewCtx ctx;
  auto bgp = decode_op_cmd(R"({"flags":[0],"target":{"Bgp":{"Neighs":null}}})");
  // Decoding knows nothing of the instances, so the request is accepted here and fails only when
  // it is answered.
  ASSERT_TRUE(bgp.ok());
  auto r = op_cmd_answer(*bgp, ctx);
  ASSERT_FALSE(r.ok());
  // The error ends with the debug text of the target, which tells the operator which request found
  // no instance.
  EXPECT_EQ(r.error().text, "Tx Op Cmd Stream missing BgpInst: Bgp(Neighs(None))");
  auto ospf = decode_op_cmd(R"({"flags":[0],"target":{"OspfV2":"Overview"}})");
  ASSERT_TRUE(ospf.ok());
  r = op_cmd_answer(*ospf, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Tx Op Cmd Stream missing OspfInst: OspfV2(Overview)");
}

TEST(OpCmdUtf8, StrictForms) {
  EXPECT_TRUE(op_io::is_utf8("plain \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"));
  // In order: a sequence cut short, overlong forms of two and three bytes, a surrogate, a code
  // point above U+10FFFF, a byte that UTF-8 never uses, and a continuation byte on its own.
  for (std::string bad : {"\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"}) {
    EXPECT_FALSE(op_io::is_utf8(bad)) << base::quoted(bad);
  }
}

// ---------------------------------------------------------------- HTTP parser

struct HttpCase {
  // Kept as a string with its own length, since some cases contain NUL bytes.
  std::string data;
  // Decides how want is read: request text for Complete, error name for Error, and not looked at
  // for Partial.
  HttpParse::Status status;
  std::string want;  // the request's debug text, or the error's name
};

// The span borrows the string's bytes. With a temporary argument it is valid only to the end of
// the full expression, so it must not be stored.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HttpParser, Table) {
  using S = HttpParse::Status;
  // Accepted forms include a bare LF as line end, an empty line before the request, and a body
  // after the headers, which is left out of the result. The method is kept as written and not
  // checked against a list. Version holds the minor digit, and blanks around a header value are
  // dropped. A prefix of a valid request is Partial, which asks for more bytes, while a byte that
  // can't be valid is an Error at once, even before the final blank line.
  const std::vector<HttpCase> cases = {
      {"GET /system HTTP/1.1\r\n\r\n", S::Complete,
       R"(Request { method: Some("GET"), path: Some("/system"), version: Some(1), headers: [] })"},
      {"GET /system HTTP/1.0\n\n", S::Complete,
       R"(Request { method: Some("GET"), path: Some("/system"), version: Some(0), headers: [] })"},
      {"\r\nget /x HTTP/1.1\r\nHost: a b  \r\nX-Empty:\r\n\r\nbody", S::Complete,
       R"(Request { method: Some("get"), path: Some("/x"), version: Some(1), headers: [Header { name: "Host", value: "a b" }, Header { name: "X-Empty", value: "" }] })"},
      {"POST /system HTTP/1.1\r\n\r\n", S::Complete,
       R"(Request { method: Some("POST"), path: Some("/system"), version: Some(1), headers: [] })"},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", S::Complete,
       "Request { method: Some(\"GET\"), path: Some(\"/\xc3\xa9\"), version: Some(1), headers: [] }"},
      {"GET /system HTTP/1.1\r\n", S::Partial, ""},
      {"GET /sys", S::Partial, ""},
      {"", S::Partial, ""},
      {"GET /system HTTP/2.0\r\n\r\n", S::Error, "Version"},
      {"GET /system HTTP/1.2\r\n\r\n", S::Error, "Version"},
      {"GET /system http/1.1\r\n\r\n", S::Error, "Version"},
      {"GET  /system HTTP/1.1\r\n\r\n", S::Error, "Token"},
      {" GET /system HTTP/1.1\r\n\r\n", S::Error, "Token"},
      {"GE(T /system HTTP/1.1\r\n\r\n", S::Error, "Token"},
      {"GET /sys\x01tem HTTP/1.1\r\n\r\n", S::Error, "Token"},
      {"GET /system HTTP/1.1\r\r\n", S::Error, "NewLine"},
      {"GET /system HTTP/1.1 \r\n\r\n", S::Error, "NewLine"},
      {"GET /system HTTP/1.1\r\nBad Name: x\r\n\r\n", S::Error, "HeaderName"},
      {"GET /system HTTP/1.1\r\n: x\r\n\r\n", S::Error, "HeaderName"},
      {"GET /system HTTP/1.1\r\nA: x\x01y\r\n\r\n", S::Error, "HeaderValue"},
      {"GET /system HTTP/1.1\r\nA: x\ry\r\n\r\n", S::Error, "HeaderValue"},
      // The zero fill of the receive buffer is not a header line.
      {std::string("GET /system HTTP/1.1\r\n\0\0\0\0", 26), S::Error, "HeaderName"},
      {std::string("GET /sys\0\0\0\0", 12), S::Error, "Token"},
  };
  for (const auto& c : cases) {
    HttpParse p = http_parse_request(bytes_of(c.data));
    // Fatal on a mismatch, since the checks below read the field that belongs to the expected
    // status.
    ASSERT_EQ(p.status, c.status) << base::quoted(c.data);
    if (c.status == S::Complete) {
      EXPECT_EQ(base::to_debug(p.req), c.want) << base::quoted(c.data);
    }
    if (c.status == S::Error) {
      EXPECT_EQ(name(p.error), c.want) << base::quoted(c.data);
    }
  }
}

TEST(HttpParser, AtMost32Headers) {
  // Left without the final blank line, so that the same text can be closed at 32 headers or get
  // one more first.
  std::string req = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 32; ++i) req += "H: v\r\n";
  HttpParse p = http_parse_request(bytes_of(req + "\r\n"));
  ASSERT_EQ(p.status, HttpParse::Status::Complete);
  EXPECT_EQ(p.req.headers.size(), 32u);
  // The 33rd header is an error; the parser does not drop it and return the first 32.
  p = http_parse_request(bytes_of(req + "H: v\r\n\r\n"));
  ASSERT_EQ(p.status, HttpParse::Status::Error);
  EXPECT_EQ(p.error, HttpParseError::TooManyHeaders);
}

// ---------------------------------------------------------------- HTTP routing

struct RouteCase {
  std::string path;
  std::string want;  // request text form, "404", or the failure's text
};

TEST(HttpRoute, Table) {
  // OSPF paths are looked at only when an instance is set. The context holds a pointer to this
  // one, so it is declared first and outlives the context.
  const ospf::OspfInst inst;
  ViewCtx with_ospf;
  with_ospf.ospf_inst = &inst;
  const std::vector<RouteCase> cases = {
      {"/system", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Overview) }"},
      {"/system/json", "OpCmd { flags: JSON_MACHINE | SORT, target: System(Overview) }"},
      {"/system/json-pretty", "OpCmd { flags: JSON_PRETTY | JSON_MACHINE | SORT, target: System(Overview) }"},
      {"/system/intf", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: System(Intfs(None)) }"},
      {"/system/intf/json", "OpCmd { flags: JSON_MACHINE | SORT, target: System(Intfs(None)) }"},
      {"/ribv4", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: Rib(Overview) }"},
      {"/ribv4/prefix/json-pretty",
       "OpCmd { flags: JSON_PRETTY | JSON_MACHINE | SORT, target: Rib(Routes(None, KERNEL | OSPFV2)) }"},
      {"/", "404"},
      {"/favicon.ico", "404"},
      {"/sys", "404"},
      {"/json", "404"},
      {"/system/", "404"},
      {"/System", "404"},
      {"/ospfv2", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(Overview) }"},
      {"/ospfv2/lsdb/json", "OpCmd { flags: JSON_MACHINE | SORT, target: OspfV2(AsLsDb) }"},
      {"/ospfv2/junk/lsdb", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(AsLsDb) }"},
      {"/ospfv2/prefix-network", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(NetworkRoutes(None)) }"},
      {"/ospfv2/prefix-router", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(RouterRoutes(None)) }"},
      {"/ospfv2/anything", "404"},
      {"/ospfv2/area?area_id=0/intf",
       "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(Area(OspfV2RequestArea { area_id: "
       "Some(AreaId(0.0.0.0)), intf_info_req: true, intf_name: None, neigh_info_req: false, neigh_id: None })) }"},
      {"/ospfv2/area?area_id=0.0.0.0/intf",
       "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(Area(OspfV2RequestArea { area_id: "
       "Some(AreaId(0.0.0.0)), intf_info_req: true, intf_name: None, neigh_info_req: false, neigh_id: None })) }"},
      {"/ospfv2/area?area_id=+1/intf/neigh/json",
       "OpCmd { flags: JSON_MACHINE | SORT, target: OspfV2(Area(OspfV2RequestArea { area_id: "
       "Some(AreaId(0.0.0.1)), intf_info_req: true, intf_name: None, neigh_info_req: true, neigh_id: None })) }"},
      {"/ospfv2/area?area_id=10.0.0.1",
       "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(Area(OspfV2RequestArea { area_id: "
       "Some(AreaId(10.0.0.1)), intf_info_req: false, intf_name: None, neigh_info_req: false, neigh_id: None })) }"},
      {"/ospfv2/area?area_id=1/lsdb", "OpCmd { flags: JSON_LINES | JSON_MACHINE | SORT, target: OspfV2(LsDb(AreaId(0.0.0.1))) }"},
      {"/ospfv2/area?area_id=x", R"(REST API Request: Cannot parse OSPF Area Id "x": x is not a valid u32 integer)"},
      {"/ospfv2/area?area_id=1.2.3/lsdb",
       R"(REST API Request: Cannot parse OSPF Area Id "1.2.3": 1.2.3 is not a valid dotted decimal format)"},
  };
  for (const auto& c : cases) {
    auto r = rest_api_route(c.path, with_ospf);
    std::string got;
    // Three outcomes share one string: a failure shows its error text, a route without a command
    // stands for 404, and a command shows its debug text.
    if (!r.ok()) {
      got = r.error().text;
    } else {
      got = r->cmd ? base::to_debug(*r->cmd) : "404";
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(HttpRoute, OspfPathsWithoutOspf) {
  // An unknown OSPF path and a malformed area id are included: the missing instance is reported
  // first, so both get the same message as a valid path.
  for (std::string p : {"/ospfv2", "/ospfv2/anything", "/ospfv2/area?area_id=x"}) {
    auto r = rest_api_route(p, ViewCtx{});
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().text, "REST API Request: Request OSPFv2 information but OSPFv2 is not configured");
  }
}

TEST(HttpRoute, NotFoundPageIs270Bytes) {
  // Pins the exact bytes of the page, including the newline and eight blanks after the closing
  // tag, so tidying the literal's layout breaks this test.
  EXPECT_EQ(HTTP_404_NOT_FOUND.size(), 270u);
  EXPECT_EQ(HTTP_200_OK.size(), 19u);
  EXPECT_TRUE(HTTP_404_NOT_FOUND.ends_with("</html>\n        "));
}

// ---------------------------------------------------------------- output forms

// Expected texts from Python's json.dumps(v, indent=2, ensure_ascii=False)
// and json.dumps(v, separators=(',', ':'), ensure_ascii=False).
const char* const PY_PRETTY =
    "{\n"
    "  \"name\": \"eth0\",\n"
    "  \"intf_id\": 2,\n"
    "  \"empty_list\": [],\n"
    "  \"empty_obj\": {},\n"
    "  \"nested\": {\n"
    "    \"a\": [\n"
    "      1,\n"
    "      [\n"
    "        2,\n"
    "        {}\n"
    "      ],\n"
    "      {\n"
    "        \"b\": null\n"
    "      }\n"
    "    ],\n"
    "    \"t\": true,\n"
    "    \"f\": false\n"
    "  },\n"
    "  \"text\": \"tab\\t nl\\n cr\\r quote\\\" back\\\\ ctrl\\u0001\\u001f del\x7f"
    " \xc3"
    "\xa9"
    " \xe6"
    "\x97"
    "\xa5"
    "\xe6"
    "\x9c"
    "\xac"
    " \xf0"
    "\x9f"
    "\x98"
    "\x80"
    " slash/ bs\\b ff\\f\",\n"
    "  \"neg\": -5,\n"
    "  \"big\": 18446744073709551615\n"
    "}";
const char* const PY_COMPACT =
    "{\"name\":\"eth0\",\"intf_id\":2,\"empty_list\":[],\"empty_obj\":{},\"nested\":{\"a\":[1,[2,{}],{\"b\":null}],"
    "\"t\":true,\"f\":false},\"text\":\"tab\\t nl\\n cr\\r quote\\\" back\\\\ ctrl\\u0001\\u001f del\x7f"
    " \xc3"
    "\xa9"
    " \xe6"
    "\x97"
    "\xa5"
    "\xe6"
    "\x9c"
    "\xac"
    " \xf0"
    "\x9f"
    "\x98"
    "\x80"
    " slash/ bs\\b ff\\f\",\"neg\":-5,\"big\":18446744073709551615}";

// Builds the value behind both expected texts. It uses ordered_json because members must come out
// in insertion order; the plain json type would sort them by key.
nlohmann::ordered_json sample() {
  nlohmann::ordered_json v;
  v["name"] = "eth0";
  v["intf_id"] = 2;
  // Empty containers are made by name, as a default-constructed value is null and would print as
  // such.
  v["empty_list"] = nlohmann::ordered_json::array();
  v["empty_obj"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json nested;
  // Naming array() settles what the braces mean. The innermost pair of a string and a value is
  // still read as an object, which gives {"b":null}.
  nested["a"] = nlohmann::ordered_json::array(
      {1, nlohmann::ordered_json::array({2, nlohmann::ordered_json::object()}), {{"b", nullptr}}});
  nested["t"] = true;
  nested["f"] = false;
  v["nested"] = nested;
  v["text"] =
      "tab\t nl\n cr\r quote\" back\\ ctrl\x01\x1f del\x7f \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 slash/ bs\b ff\f";
  v["neg"] = -5;
  // The largest unsigned 64-bit number. It does not fit a signed integer and a double would round
  // it, so it shows that the value is written as an unsigned integer.
  v["big"] = 18446744073709551615ull;
  return v;
}

TEST(ViewOut, FormsMatchPythonByteForByte) {
  auto pretty = json_fn(sample(), Flags::JSON_PRETTY);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty, PY_PRETTY);
  auto compact = json_fn(sample(), Flags::EMPTY);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, PY_COMPACT);
  // JSON_MACHINE alone is no flag at all.
  EXPECT_EQ(*json_fn(sample(), Flags::JSON_MACHINE), PY_COMPACT);
}

TEST(ViewOut, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes in all hex digits that follow: written as one,
  // the b would become part of \xff.
  nlohmann::ordered_json v = {{"name", std::string("a\xff" "b")}};
  auto r = json_fn(v, Flags::EMPTY);
  ASSERT_TRUE(r.ok());
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and the text around it is kept. The
  // library's dump throws on such input unless told to replace.
  EXPECT_EQ(*r, "{\"name\":\"a\xef\xbf\xbd" "b\"}");
}

// Smallest element type that json_list can print: it needs a to_json overload and a comparison for
// sorting.
struct Item {
  std::string name;
  int id;
};
// Found by the JSON library through argument lookup, so it must stay in the namespace of Item. The
// ordered type keeps name before id in the output.
void to_json(nlohmann::ordered_json& j, const Item& i) { j = nlohmann::ordered_json{{"name", i.name}, {"id", i.id}}; }
// Compares bytes, not numbers, so eth10 sorts before eth2.
bool by_name(const Item& a, const Item& b) { return a.name < b.name; }

TEST(ViewOut, ListsAndJsonLines) {
  std::vector<Item> three{{"eth2", 3}, {"eth10", 2}, {"lo", 1}};
  // Under JSON_LINES each element stands on its own line without brackets or commas, and no
  // newline follows the last one.
  auto r = json_list(three, Flags::JSON_LINES | Flags::SORT, by_name);
  EXPECT_EQ(*r, "{\"name\":\"eth10\",\"id\":2}\n{\"name\":\"eth2\",\"id\":3}\n{\"name\":\"lo\",\"id\":1}");

  std::vector<Item> one{{"lo", 1}};
  EXPECT_EQ(*json_list(one, Flags::JSON_LINES, by_name), "{\"name\":\"lo\",\"id\":1}");
  // With both flags an element is spread over several lines, still with no brackets around the
  // list.
  EXPECT_EQ(*json_list(one, Flags::JSON_LINES | Flags::JSON_PRETTY, by_name),
            "{\n  \"name\": \"lo\",\n  \"id\": 1\n}");

  std::vector<Item> two{{"b", 1}, {"a", 2}};
  // Without SORT the order given is kept, b before a, although a comparison is passed.
  EXPECT_EQ(*json_list(two, Flags::JSON_LINES | Flags::JSON_PRETTY, by_name),
            "{\n  \"name\": \"b\",\n  \"id\": 1\n}\n{\n  \"name\": \"a\",\n  \"id\": 2\n}");
  EXPECT_EQ(*json_list(two, Flags::EMPTY, by_name), "[{\"name\":\"b\",\"id\":1},{\"name\":\"a\",\"id\":2}]");
  EXPECT_EQ(*json_list(two, Flags::SORT | Flags::JSON_PRETTY, by_name),
            "[\n  {\n    \"name\": \"a\",\n    \"id\": 2\n  },\n  {\n    \"name\": \"b\",\n    \"id\": 1\n  }\n]");

  std::vector<Item> none;
  // An empty list gives no text at all as lines, but [] as an array, so only the array forms stay
  // valid JSON here.
  EXPECT_EQ(*json_list(none, Flags::JSON_LINES, by_name), "");
  EXPECT_EQ(*json_list(none, Flags::EMPTY, by_name), "[]");
  EXPECT_EQ(*json_list(none, Flags::JSON_PRETTY, by_name), "[]");
}

TEST(ViewOut, TraceLine) {
  base::log::Capture cap;
  (void)json_fn(nlohmann::ordered_json{{"a", "x\ny"}}, Flags::EMPTY);
  // The output is logged in quoted form, so escapes appear twice: the newline in the value becomes
  // \n in the JSON, and its backslash is escaped again in the log.
  EXPECT_TRUE(cap.contains(R"(json_fn OK: "{\"a\":\"x\\ny\"}")")) << cap.text();
}

}  // namespace
}  // namespace quarnrtd
