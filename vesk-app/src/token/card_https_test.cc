#include "token/card_https.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "card/subject_attributes.h"
#include "platform/crypto/openssl_handles.h"

namespace vesk {
namespace {

TEST(CardHttpsUrl, TakesHostAndPortOnly) {
  struct Case {
    const char* url;
    HostAndPort want;
  } cases[] = {
      {"https://vsdc.example:8443/api/v3/", {"vsdc.example", 8443}},
      {"https://vsdc.example/path/x", {"vsdc.example", 443}},
      {"https://https://vsdc.example:9000", {"vsdc.example", 9000}},
      {"vsdc.example:+8443/", {"vsdc.example", 8443}},
      {"https://vsdc.example:8443:1/", {"vsdc.example", 8443}},
      {"https://vsdc.example:/", {"vsdc.example", 443}},
      {"https://vsdc.example:+/", {"vsdc.example", 443}},
      {"https://vsdc.example:65536/", {"vsdc.example", 443}},
      {"https://vsdc.example:80a/", {"vsdc.example", 443}},
      {"http://vsdc.example:81/", {"http", 443}},  // no other scheme is known
      {"https://127.0.0.1:65535", {"127.0.0.1", 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(card_https_host_and_port(c.url), c.want) << c.url;
}

TEST(CardHttpsRequest, WritesTheRequestBytes) {
  EXPECT_EQ(card_https_request_text("GET", "/api/v3/sdc/token", "api.example", {{"Accept", "application/json"}}, ""),
            "GET /api/v3/sdc/token HTTP/1.0\r\nHost: api.example\r\nAccept: application/json\r\n\r\n");
  EXPECT_EQ(card_https_request_text("POST", "/api/v3/invoices?x=1", "h", {{"Content-Type", "a"}, {"RequestId", "r"}},
                                    "{}"),
            "POST /api/v3/invoices?x=1 HTTP/1.0\r\nHost: h\r\nContent-Type: a\r\nRequestId: r\r\n"
            "Content-Length: 2\r\n\r\n{}");
  // Only exactly "GET" with an empty body goes without a length.
  EXPECT_EQ(card_https_request_text("POST", "/", "h", {}, ""), "POST / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(card_https_request_text("get", "/", "h", {}, ""), "get / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
}

TEST(CardHttpsReply, SplitsStatusHeadersAndBody) {
  auto r = parse_http_response(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nno colon here\r\n  X-Dup : 1 \r\nx-dup:2\r\n"
      "RequestId:\xC3\x9F\xFF\r\n\xC3\x84Hdr: v\r\n\r\n{\"a\":1}\r\n\r\nrest");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  // The line without a colon is gone and both x-dup lines stay, in order. The stray byte FF is not
  // valid UTF-8 and becomes U+FFFD (EF BF BD). Lower-casing reaches beyond ASCII: C3 84 turns into
  // C3 A4.
  EXPECT_EQ(r->headers, (HeaderList{{"content-type", "application/json"},
                                    {"x-dup", "1"},
                                    {"x-dup", "2"},
                                    {"requestid", "\xC3\x9F\xEF\xBF\xBD"},
                                    {"\xC3\xA4hdr", "v"}}));
  // No Content-Length is honoured: the rest of the connection is the body.
  EXPECT_EQ(r->body, "{\"a\":1}\r\n\r\nrest");

  // Lines inside the head may end in a bare LF, but the head itself ends only at CR LF CR LF.
  auto lf_only = parse_http_response("HTTP/1.0 204\nA: b\r\n\r\n");
  ASSERT_TRUE(lf_only);
  EXPECT_EQ(lf_only->status, 204);
  EXPECT_EQ(lf_only->headers, (HeaderList{{"a", "b"}}));
  EXPECT_EQ(lf_only->body, "");
}

TEST(CardHttpsReply, RefusesRepliesWithoutHeadOrStatus) {
  // "\r\n\r\n" has a head end at offset 0, so its head is empty and it fails on the status, not on
  // the missing answer. 99999 fails because a status must fit in 16 bits, and "-1" because the
  // only sign accepted is "+".
  struct Case {
    std::string reply;
    const char* error;
  } cases[] = {
      {"", "the server gave no answer"},
      {"\r\n\r", "the server gave no answer"},
      {"HTTP/1.0 200 OK\r\nA: b\r\n", "the server gave no answer"},
      {"\r\n\r\n", "the server answered without a status"},
      {"HTTP/1.1 OK\r\n\r\n", "the server answered without a status"},
      {"HTTP/1.0 99999\r\n\r\n", "the server answered without a status"},
      {"HTTP/1.0\r\n\r\n", "the server answered without a status"},
      {"HTTP/1.0 -1 x\r\n\r\n", "the server answered without a status"},
  };
  for (const Case& c : cases) {
    auto r = parse_http_response(c.reply);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
  // A tab and the no-break space (C2 A0) separate words as a space does, so the second word is
  // "+404".
  auto plus = parse_http_response("HTTP/1.0\t +404\xC2\xA0Not Found\r\n\r\n");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->status, 404);
}

TEST(CardHttpsReply, RemovesTheChunkedCoding) {
  // After a chunk the decoder steps over its data and two more bytes, whatever they are: in
  // "4\r\nWikiXY5" it skips 3 + 4 + 2 = 9 bytes and goes on at "5". Sizes are hexadecimal, so "10"
  // asks for 16 bytes where 5 are left. "gzip, chunked" stays undecoded because the whole header
  // value must equal "chunked".
  struct Case {
    const char* transfer_encoding;
    std::string body;
    std::string want;
  } cases[] = {
      {"Chunked", "4\r\nWiki\r\n0;ext=1\r\n\r\n", "Wiki"},
      {"chunked", "4;name=v\r\nWiki\r\n+5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n", "Wikipedia"},
      {"CHUNKED", "4\r\nWiki\r\n10\r\nshort", "Wiki"},           // a cut chunk is dropped
      {"chunked", "4\r\nWiki\r\n 3 \r\nabc", "Wikiabc"},          // the last CR LF may be missing
      {"chunked", "4\r\nWikiXY5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},  // the chunk end is not tested
      {"chunked", "zz\r\nWiki\r\n", ""},                          // an unreadable size ends it
      {"chunked", "4\r\nWiki", "Wiki"},
      {"gzip, chunked", "4\r\nWiki\r\n0\r\n\r\n", "4\r\nWiki\r\n0\r\n\r\n"},
      {" chunked ", "4\r\nWiki\r\n0\r\n\r\n", "Wiki"},  // values are trimmed first
  };
  for (const Case& c : cases) {
    auto r = parse_http_response(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + c.transfer_encoding +
                                 "\r\n\r\n" + c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want) << c.transfer_encoding << " " << c.body;
  }
  // Any one of several transfer-encoding lines turns the decoding on.
  auto two = parse_http_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n"
                                 "2\r\nok\r\n0\r\n\r\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "ok");
  // This size, 2^64 - 1, is still readable, so it has to be compared with the 2 bytes left after
  // the size line: added to the data offset 18 it would wrap round to 17 and seem to fit.
  EXPECT_EQ(decode_chunked("FFFFFFFFFFFFFFFF\r\nab"), "");
  EXPECT_EQ(decode_chunked("10000000000000000\r\nab"), "");  // above 64 bits: unreadable
}

TEST(CardHttpsReply, HeaderLinesStepByStep) {
  const std::vector<std::string> lines = {"none", "A: 1", "", "B :two: parts ", "C"};
  // The position is the only state between the calls and also moves past skipped lines, so after
  // "none" and "A: 1" it is 2. A line is split at its first colon, which leaves the second one in
  // "two: parts".
  std::size_t position = 0;
  auto first = next_header_line(lines, &position);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(position, 2u);
  auto second = next_header_line(lines, &position);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::pair<std::string, std::string>{"b", "two: parts"}));
  EXPECT_FALSE(next_header_line(lines, &position));
  EXPECT_EQ(collect_header_lines(lines), (HeaderList{{"a", "1"}, {"b", "two: parts"}}));
}

// A certificate with the given subject attributes (OID, ASN.1 string type,
// bytes), self-signed with a throw-away key.
X509Ptr certificate_with_subject(const std::vector<std::tuple<const char*, int, std::string>>& attributes) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [oid, type, bytes] : attributes) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    // Location -1 appends and set 0 starts a new RDN, so the entries keep the order of the list,
    // on which the cases with two serialNumbers rely. The object is copied, so it is still freed
    // here.
    X509_NAME_add_entry_by_OBJ(name, object, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
    ASN1_OBJECT_free(object);
  }
  return cert;
}

TEST(CardHttpsCertificate, ReadsTheFirstSerialNumberOfTheSubject) {
  // The BMPString values contain zero bytes and so need an explicit length. "\xC5\xA0" and "01"
  // are separate literals because a hex escape would otherwise take the digits after it as its
  // own.
  struct Case {
    std::vector<std::tuple<const char*, int, std::string>> subject;
    std::optional<std::string> want;
  } cases[] = {
      {{{"2.5.4.3", V_ASN1_UTF8STRING, "x"}, {"2.5.4.5", V_ASN1_PRINTABLESTRING, "TSTC0001"}}, "TSTC0001"},
      {{{"2.5.4.5", V_ASN1_UTF8STRING, "\xC5\xA0" "01"}}, "\xC5\xA0" "01"},
      {{{"2.5.4.5", V_ASN1_NUMERICSTRING, "1234"}}, "1234"},
      {{{"2.5.4.5", V_ASN1_IA5STRING, "ia5"}}, "ia5"},
      {{{"2.5.4.5", V_ASN1_BMPSTRING, std::string("\0A\0B", 4)}}, std::nullopt},
      {{{"2.5.4.5", V_ASN1_UTF8STRING, "\xFF"}}, std::nullopt},
      // Only the first serialNumber counts, even when it does not read.
      {{{"2.5.4.5", V_ASN1_BMPSTRING, std::string("\0A", 2)}, {"2.5.4.5", V_ASN1_UTF8STRING, "TSTC0001"}},
       std::nullopt},
      {{{"2.5.4.5", V_ASN1_UTF8STRING, "first"}, {"2.5.4.5", V_ASN1_UTF8STRING, "second"}}, "first"},
      {{{"2.5.4.3", V_ASN1_UTF8STRING, "TSTC0001"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    X509Ptr cert = certificate_with_subject(c.subject);
    EXPECT_EQ(subject_serial_number(cert.get()), c.want);
  }
  X509Ptr cert = certificate_with_subject({{"2.5.4.3", V_ASN1_UTF8STRING, "n"}, {"2.5.4.5", V_ASN1_UTF8STRING, "s"}});
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const X509_NAME_ENTRY* common_name = X509_NAME_get_entry(subject, 0);
  const X509_NAME_ENTRY* serial = X509_NAME_get_entry(subject, 1);
  EXPECT_EQ(is_serial_number_attribute(serial), serial);
  EXPECT_EQ(is_serial_number_attribute(common_name), nullptr);
  EXPECT_EQ(attribute_has_oid("2.5.4.3", common_name), common_name);
  EXPECT_EQ(attribute_has_oid("2.5.4.30", common_name), nullptr);
}

}  // namespace
}  // namespace vesk
