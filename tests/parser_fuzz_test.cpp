// The text parsers' fuzz checks on generated inputs, so they run on every
// build even where no libFuzzer is at hand: the seed captures, mutations of
// them with each reader's own tokens spliced in (the inputs random bytes
// almost never reach), and random bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/netif_text_entry.h"
#include "fuzz/netsh_text_entry.h"
#include "fuzz/portal_reply_entry.h"
#include "fuzz/service_request_entry.h"
#include "support/fuzz_property.h"

using testsupport::run_property;

TEST(ParserFuzz, NotebookAddressAndArpReaders) {
  run_property("netif_text_fuzz",
               {"inet ", "/", ".", "255", "999", "/33", "IPv4 Address. . : ", "Subnet Mask . . : ", ":",
                "\r\n", "\n", " ", "0x1", "4c:5e:0c:aa:bb:cc", "192.168.88.1"},
               fuzzcheck::check_netif_text, 3101);
}

TEST(ParserFuzz, NetshReaders) {
  run_property("netsh_text_fuzz",
               {"Profile Settings:", "State", "ON", "OFF", "on", " ", "\t", "\r\n", "Ok.",
                std::string(1, '\0'), "\xC3\xA4", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\x80", "\xC3"},
               fuzzcheck::check_netsh_text, 3102);
}

TEST(ParserFuzz, PortalReplyReader) {
  run_property("portal_reply_fuzz",
               {"HTTP/1.1 ",
                "200",
                "201",
                "404",
                "500",
                "1000",
                "{",
                "}",
                "[",
                "]",
                "\"",
                ":",
                ",",
                "null",
                "\"token\": ",
                "\"intent\": ",
                "\"session_id\": ",
                "\"alloc\": ",
                "\"device_name\": ",
                "\"\"",
                "17",
                "1e999",
                "\\u0000",
                "\n",
                " "},
               fuzzcheck::check_portal_reply, 3103);
}

TEST(ParserFuzz, ServiceRequestFrame) {
  run_property("service_request_fuzz",
               {"GET ",
                "POST ",
                "PUT ",
                "/state",
                "/apply/lan",
                "/index",
                "\r\n",
                "Host: 127.0.0.1:8474",
                "Host: localhost:8474",
                "Host: evil:8474",
                "Origin: http://127.0.0.1:8474",
                "Origin: null",
                "Content-Length: ",
                "Content-Length: 12a",
                "Transfer-Encoding: chunked",
                "Sec-Fetch-Site: cross-site",
                "Sec-Fetch-Site: same-origin",
                "Content-Length: 65537",
                "[[[[[[[[",
                "{\"ip\": ",
                "{",
                "}",
                "[]",
                "\"a\": 1",
                ":",
                " "},
               fuzzcheck::check_service_request, 3104);
}
