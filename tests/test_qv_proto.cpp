/*
 * Tests the protocol module, which turns chained batches of URL or domain requests into JSON
 * request bodies, parses the service's replies, fills and completes each request, and counts
 * lookups and errors. The ProtoTest fixture builds a Proto with a fixed identity, an empty
 * one-megabyte cache and a ClientAnswers step. chain() links fresh requests whose callbacks record
 * completions in the shared Calls vector, and outcome() folds each request's completion, filled
 * data and cache state into one compact string that the case tables compare. Derived fixtures add
 * a network half, either a loopback port that refuses connections or a loopback classification
 * service, so whole exchanges and their counters can be checked. Tests whose callbacks release
 * their requests use owned_chain and the Freed vector instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/qv_thread.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "store/qv_cache.h"
#include "support/log_capture.h"
#include "support/service_suite.h"
#include "support/test_service.h"
#include "update/qv_stats.h"

namespace {

// Completions in the order they happened.
std::vector<std::pair<const qv_url_request*, int>> Calls;

// outcome() finds a request's completions by address in Calls, so an entry recorded twice for one
// request shows as a repeated completion.
void record(qv_url_request* req, int rc) { Calls.emplace_back(req, rc); }

// Completions that release their request, as the daemon's do: serial and rc.
std::vector<std::pair<uint32_t, int>> Freed;

void record_and_free(qv_url_request* req, int rc) {
  // The serial is copied out before qv_free, because the request no longer exists once its
  // callback returns; Freed thus outlives every request it describes.
  Freed.emplace_back(req->serial, rc);
  qv_free(req);
}

std::string shorten(const char* s) {
  // Strings of more than 40 characters become a length marker, so a 3000-character key cut to 1023
  // reads as "<1023 chars>" and expectations stay readable.
  const size_t n = std::strlen(s);
  return n > 40 ? "<" + std::to_string(n) + " chars>" : std::string(s);
}

// The elements are inserted between the brackets as given, so an empty string yields an empty
// results array and non-object elements can be tested.
std::string ok_body(const std::string& results) { return R"({"status":200,"results":[)" + results + "]}"; }

// One result element of a URL lookup reply.
std::string url_result(const std::string& url, const std::string& getinfo) {
  // Neither argument is escaped: getinfo is pasted in as raw JSON text, which lets cases pass
  // arrays or other types where an object belongs.
  return R"({"url":")" + url + R"(","queries":{"getinfo":)" + getinfo + "}}";
}

// One result element of a domain lookup reply.
std::string value_result(const std::string& value, const std::string& getinfo) {
  // Domain replies are matched to requests by "value" rather than "url", which is why this builder
  // differs from url_result only in that key.
  return R"({"value":")" + value + R"(","queries":{"getinfo":)" + getinfo + "}}";
}

// The protocol module with a small cache, in one lookup mode.
class ProtoTest : public ::testing::Test {
 protected:
  // Every ProtoTest begins in URL reputation mode; cases that need domain mode call
  // start(QV_MODE_DSS) again, which replaces the protocol part, the cache and the answer step
  // together.
  void SetUp() override { start(QV_MODE_REP); }

  void start(int mode) {
    // Value-initialised params leave every unset member zero, so the identity strings copied below
    // are terminated and the other options keep their zero defaults.
    qv_init_params params{};
    params.lookup_mode = mode;
    params.max_cache_mb = 1;
    std::strcpy(params.oem, "oem1");
    std::strcpy(params.device, "dev1");
    std::strcpy(params.uid, "uid1");
    // qv_proto_init runs on every start, before the Proto is built, so each case in the tables
    // begins from a re-initialised module.
    qv_proto_init();
    proto_ = std::make_unique<Proto>(Identity::from(&params), mode);
    cache_ = Cache::start(mode, params.max_cache_mb);  // a fresh, empty cache
    // Inside this void helper a failed ASSERT returns only from start(), not from the calling
    // test, so callers carry on with a null cache.
    ASSERT_TRUE(cache_);
    // The step is rebuilt after the cache so that its cache pointer refers to the new cache;
    // otherwise it would keep pointing at the previous one.
    answers_ = ClientAnswers(mode, cache_.get(), nullptr);
  }

  // The client's step after a filled request: caches it in the mode's form.
  std::shared_ptr<Cache> cache_;
  // The step starts with no cache and no statistics part until start() replaces it; with a null
  // statistics part no trust average is fed.
  ClientAnswers answers_{QV_MODE_REP, nullptr, nullptr};
  // The protocol part: identity oem1/dev1/uid1 and the counters.
  std::unique_ptr<Proto> proto_;

  // A fresh chain of validated requests, in the given order.
  qv_url_request* chain(const std::vector<const char*>& urls, int serial = 0) {
    // Both containers are cleared together so that index i in reqs_ and in sent_ always describes
    // the same request.
    reqs_.clear();
    sent_.clear();
    for (const char* url : urls) {
      qv_url_request& req = reqs_.emplace_back();
      // Every request in one chain receives the same serial; tests that need a distinct head
      // serial set it after chain() returns.
      EXPECT_EQ(qv_init_request(&req, url, serial), 0) << url;
      req.callback = &record;
      // The key as sent is taken after qv_init_request has derived it from the URL, so outcome()
      // can later report when a reply replaced it.
      sent_.emplace_back(req.lcp);
    }
    // Requests are linked in vector order; the last request's next pointer is not touched here.
    for (size_t i = 0; i + 1 < reqs_.size(); ++i) reqs_[i].next = &reqs_[i + 1];
    // Completions from earlier chains are dropped, so outcome() sees only those of this batch.
    Calls.clear();
    return reqs_.empty() ? nullptr : &reqs_.front();
  }

  // The outcome of request i: its completion, the answer, a replaced key,
  // the host name, and whether a later lookup of the same URL is served by
  // the cache.
  std::string outcome(size_t i) {
    // The string is built as: completion ("none", "ok" for 0, otherwise the code, plus " xN" when
    // called N>1 times), " sN" score, " fN" flags, the categories, a replaced key, the host name,
    // and " cached". For example, a URL answered with reputation 80 and one category 3 at 90 reads
    // "ok s80 [3/90] cached".
    const qv_url_request& req = reqs_[i];
    std::string s = "none";
    int seen = 0;
    for (const auto& [who, rc] : Calls) {
      if (who != &req) continue;
      ++seen;
      // When a request completes more than once, the last code is shown along with the count.
      s = rc == 0 ? "ok" : std::to_string(rc);
    }
    if (seen > 1) s += " x" + std::to_string(seen);
    if (req.data.score != 0) s += " s" + std::to_string(req.data.score);
    if (req.data.flags != 0) s += " f" + std::to_string(req.data.flags);
    int last = -1;
    // Trailing empty category slots are dropped but empty slots before a filled one are kept,
    // which is how a non-object first element shows as "[0/0 3/9]".
    for (int k = 0; k < QV_MAX_CATCONF; ++k) {
      if (req.data.cc[k].category != 0 || req.data.cc[k].confidence != 0) last = k;
    }
    if (last >= 0) {
      s += " [";
      for (int k = 0; k <= last; ++k) {
        if (k > 0) s += ' ';
        s += std::to_string(req.data.cc[k].category) + "/" + std::to_string(req.data.cc[k].confidence);
      }
      s += "]";
    }
    if (sent_[i] != req.lcp) s += " lcp=" + shorten(req.lcp);
    if (req.fqdn[0] != '\0') s += " fqdn=" + shorten(req.fqdn);
    // A fresh request built from the same URL with serial 0 derives its key the same way the
    // original did, so a cache hit shows that the answer was stored under that key.
    qv_url_request fresh;
    EXPECT_EQ(qv_init_request(&fresh, req.url, 0), 0);
    if (cache_->lookup(&fresh, nullptr) == 1) s += " cached";
    return s;
  }

  std::vector<std::string> outcomes() {
    std::vector<std::string> all;
    // Outcomes are listed in chain order, matching the order of the expectations in each case
    // table.
    for (size_t i = 0; i < reqs_.size(); ++i) all.push_back(outcome(i));
    return all;
  }

  // A vector could relocate its elements as it grows, which would leave the next pointers and the
  // addresses in Calls dangling.
  std::deque<qv_url_request> reqs_;  // stable addresses for the chain
  std::vector<std::string> sent_;    // each request's key as sent
};

// ---- JSON accessors ----------------------------------------------------------

TEST(ProtoJson, AccessorsTolerateMissingMembersAndWrongTypes) {
  // The accessors truncate numbers toward zero (12.9 gives 12, -12.9 gives -12), saturate
  // out-of-range numbers to INT_MAX or INT_MIN, never convert a string like "5" to a number, and
  // return null for members of the wrong type.
  const JsonPtr doc(cJSON_Parse(
      R"({"n":12.9,"neg":-12.9,"big":1e300,"small":-1e300,"s":"text","a":[1],"o":{},"Dup":1,"dup":2,"str":"5","nul":null})"));
  ASSERT_TRUE(doc);
  struct Case {
    const char* name;
    int number;
    const char* text;
    bool array;
  };
  const Case cases[] = {
      {"n", 12, nullptr, false},        {"NEG", -12, nullptr, false},  // names match in any case
      {"big", INT_MAX, nullptr, false}, {"small", INT_MIN, nullptr, false},
      {"s", 0, "text", false},          {"a", 0, nullptr, true},
      {"o", 0, nullptr, false},         {"dup", 1, nullptr, false},  // the first match wins
      {"str", 0, "5", false},           {"nul", 0, nullptr, false},
      {"missing", 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_get_int(doc.get(), c.name), c.number);
    const char* text = json_get_string(doc.get(), c.name);
    // Null results are mapped to the text "(null)" so that null and a real string can be compared
    // in one expectation.
    EXPECT_EQ(text != nullptr ? std::string(text) : "(null)", c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(json_get_array(doc.get(), c.name) != nullptr, c.array);
  }

  // A missing document, or one that is not an object, has no members.
  const JsonPtr array(cJSON_Parse(R"([{"n":1}])"));
  // Both a null document and a top-level array must yield zero and null for every accessor.
  for (const cJSON* obj : {static_cast<const cJSON*>(nullptr), static_cast<const cJSON*>(array.get())}) {
    EXPECT_EQ(json_get_int(obj, "n"), 0);
    EXPECT_EQ(json_get_string(obj, "n"), nullptr);
    EXPECT_EQ(json_get_array(obj, "n"), nullptr);
  }
}

// ---- identity and request bodies ---------------------------------------------

TEST_F(ProtoTest, IdentityIsCopiedAndCut) {
  qv_init_params params{};
  // Value-initialised params keep the last byte zero, so the oem field is a full-length terminated
  // string; the identity's copy must read back as exactly 63 characters.
  std::memset(params.oem, 'o', sizeof params.oem - 1);
  std::strcpy(params.device, "device-1");
  std::strcpy(params.uid, "");
  const Identity id = Identity::from(&params);
  EXPECT_EQ(std::string(id.oem), std::string(63, 'o'));
  EXPECT_STREQ(id.device, "device-1");
  EXPECT_STREQ(id.uid, "");

  // Null parameters give an identity whose three strings are all empty.
  const Identity none = Identity::from(nullptr);  // tolerated: no identity
  EXPECT_STREQ(none.oem, "");
  EXPECT_STREQ(none.device, "");
  EXPECT_STREQ(none.uid, "");
}

TEST_F(ProtoTest, LookupBodies) {
  struct Case {
    int serial;
    bool domain;
    const char* body;
  };
  const Case cases[] = {
      {0, false,
       R"({"urls":["a.example.com/x","b.example.com"],"queries":["getinfo"],"oemid":"oem1","deviceid":"dev1",)"
       R"("uid":"uid1","a1cat":1,"reputation":1})"},
      {42, false,
       R"({"requestid":"42","urls":["a.example.com/x","b.example.com"],"queries":["getinfo"],"oemid":"oem1",)"
       R"("deviceid":"dev1","uid":"uid1","a1cat":1,"reputation":1})"},
      {-1, false,  // the serial is unsigned
       R"({"requestid":"4294967295","urls":["a.example.com/x","b.example.com"],"queries":["getinfo"],)"
       R"("oemid":"oem1","deviceid":"dev1","uid":"uid1","a1cat":1,"reputation":1})"},
      {0, true,
       R"({"queries":["getinfo"],"oemid":"oem1","deviceid":"dev1","uid":"uid1","xml":0,)"
       R"("values":["a.example.com/x","b.example.com"]})"},
      {7, true,
       R"({"requestid":"7","queries":["getinfo"],"oemid":"oem1","deviceid":"dev1","uid":"uid1","xml":0,)"
       R"("values":["a.example.com/x","b.example.com"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The chain is rebuilt on every pass so that each case starts from untouched requests.
    qv_url_request* head = chain({"http://a.example.com/x?q=1", "www.b.example.com"}, 0);
    head->serial = static_cast<uint32_t>(c.serial);  // only the head's serial is sent
    const JsonText body =
        c.domain ? build_getdss_body(proto_->identity(), head) : build_getinfo_body(proto_->identity(), head);
    ASSERT_TRUE(body);
    EXPECT_STREQ(body.get(), c.body);
  }
  // A null head gives an empty JsonText rather than a body with an empty list.
  EXPECT_FALSE(build_getinfo_body(proto_->identity(), nullptr));
}

// ---- reply status --------------------------------------------------------------

TEST_F(ProtoTest, RefusedOrUnreadableRepliesFailTheWholeBatch) {
  // Five thousand nested brackets are balanced JSON, yet this case expects the same "Invalid
  // server response" as text that does not parse at all.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string body;
    std::string log;
  };
  // Unparseable, empty, truncated or overly deep bodies are "Invalid"; a missing status, a status
  // given as a string, or a top-level array are "Missing or invalid status". Any status other than
  // 200, including 202 and 206, is a refusal logged as "(status): description - code: code text
  // errormsg". A missing or non-string statusdescription falls back to a built-in text chosen by
  // status, and 418 gets "Unrecognized Error".
  const Case cases[] = {
      {"not json", "url/getinfo: Invalid server response"},
      {"", "url/getinfo: Invalid server response"},
      {R"({"status":200,"results":[)", "url/getinfo: Invalid server response"},
      {deep, "url/getinfo: Invalid server response"},
      {R"({"results":[]})", "url/getinfo: Missing or invalid status in response"},
      {R"({"status":"200","results":[]})", "url/getinfo: Missing or invalid status in response"},
      {R"([{"status":200}])", "url/getinfo: Missing or invalid status in response"},
      {R"({"status":401})",
       "url/getinfo: (401): Unauthorized: Invalid or missing credentials OEM, Device, or UID - 0:  "},
      {R"({"STATUS":401,"statusdescription":"Go away","error_code":7,"error_code_description":"bad uid",)"
       R"("errormsg":"see docs"})",
       "url/getinfo: (401): Go away - 7: bad uid see docs"},
      {R"({"status":418,"statusdescription":5,"errormsg":"tea"})",
       "url/getinfo: (418): Unrecognized Error: The error code is not recognized - 0:  tea"},
      {R"({"status":202})", "url/getinfo: (202): Incomplete: Request accepted. Check back later - 0:  "},
      {R"({"status":206})",
       "url/getinfo: (206): Partial: Response contains only preliminary results. Check back later - 0:  "},
      {R"({"status":400})", "url/getinfo: (400): Bad Request: The request was malformed - 0:  "},
      {R"({"status":403})", "url/getinfo: (403): Invalid Request: Missing values, queries, etc - 0:  "},
      {R"({"status":500})",
       "url/getinfo: (500): Internal Error: The server encountered an internal error processing the request - 0:  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    qv_url_request* head = chain({"a.example.com/x", "b.example.com/y"});
    // Every refused or unreadable reply must add exactly one protocol error and complete every
    // request in the batch with -1.
    const uint32_t errors = proto_->errors();
    LogCapture log;
    process_getinfo_response(proto_.get(), head, c.body.data(), c.body.size(), &answers_);
    EXPECT_EQ(proto_->errors(), errors + 1);
    EXPECT_EQ(log.take(), std::vector<std::string>{c.log});
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"-1", "-1"}));
  }
}

TEST_F(ProtoTest, DomainRepliesUseTheirOwnLabel) {
  qv_url_request* head = chain({"a.example.com"});
  LogCapture log;
  const std::string body = R"({"status":401,"errormsg":"who?"})";
  // Domain replies go through the same status handling, but their log lines carry the
  // "domain/getinfo" label instead of "url/getinfo".
  process_getdss_response(proto_.get(), head, body.data(), body.size(), &answers_);
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "domain/getinfo: (401): Unauthorized: Invalid or missing credentials OEM, Device, or UID "
                            "- 0:  who?"});
  EXPECT_EQ(outcomes(), std::vector<std::string>{"-1"});
}

// ---- URL lookup results ----------------------------------------------------------

TEST_F(ProtoTest, UrlResultsAreMatchedFilledAndCached) {
  const std::vector<const char*> abc = {"a.example.com/x", "b.example.com/y", "c.example.com/z"};
  const std::string a = "a.example.com/x", b = "b.example.com/y", c = "c.example.com/z";
  struct Case {
    const char* name;
    std::vector<const char*> urls;
    std::string body;
    std::vector<std::string> expect;
    std::vector<std::string> log;
  };
  // Results are matched to requests by key, byte for byte and in any order. Each result takes the
  // first unanswered request with that key, so a key sent twice takes successive results, while a
  // surplus result logs "Cannot find request". Requests left without a result complete with -1.
  // Malformed elements are skipped without a log line, and none of these cases counts a protocol
  // error.
  const std::vector<Case> cases = {
      {"partial results",
       abc,
       ok_body(url_result(b, R"({"a1cat":0,"reputation":80,"cats":[{"catid":3,"conf":90}]})") + "," +
               url_result(c, R"({"reputation":60})")),
       {"-1", "ok s80 [3/90] cached", "ok s60 cached"},
       {}},
      {"results in any order",
       abc,
       ok_body(url_result(c, R"({"reputation":3})") + "," + url_result(a, R"({"reputation":1})") + "," +
               url_result(b, R"({"reputation":2})")),
       {"ok s1 cached", "ok s2 cached", "ok s3 cached"},
       {}},
      {"a key sent twice takes successive results",
       {"a.example.com/x", "a.example.com/x", "c.example.com/z"},
       ok_body(url_result(a, R"({"reputation":10})") + "," + url_result(a, R"({"reputation":20})")),
       {"ok s10 cached", "ok s20 cached", "-1"},
       {}},
      {"a second result for the same key finds no request",
       abc,
       ok_body(url_result(a, R"({"reputation":10})") + "," + url_result(a, R"({"reputation":20})")),
       {"ok s10 cached", "-1", "-1"},
       {"parse_getinfo_response: Cannot find request for a.example.com/x"}},
      {"a result for a key never sent",
       abc,
       ok_body(url_result("other.example.com/q", R"({"reputation":10})")),
       {"-1", "-1", "-1"},
       {"parse_getinfo_response: Cannot find request for other.example.com/q"}},
      {"keys match byte for byte",
       abc,
       ok_body(url_result("A.example.com/x", R"({"reputation":10})")),
       {"-1", "-1", "-1"},
       {"parse_getinfo_response: Cannot find request for A.example.com/x"}},
      {"five of six categories",
       abc,
       ok_body(url_result(a, R"({"reputation":9,"cats":[{"catid":1,"conf":11},{"catid":2,"conf":12},)"
                             R"({"catid":3,"conf":13},{"catid":4,"conf":14},{"catid":5,"conf":15},)"
                             R"({"catid":6,"conf":16}]})")),
       {"ok s9 [1/11 2/12 3/13 4/14 5/15] cached", "-1", "-1"},
       {}},
      {"category elements that are not objects",
       abc,
       ok_body(url_result(a, R"({"reputation":9,"cats":[5,{"catid":3,"conf":9}]})") + "," +
               url_result(b, R"({"reputation":9,"cats":{"catid":3,"conf":9}})")),
       {"ok s9 [0/0 3/9] cached", "ok s9 cached", "-1"},
       {}},
      {"answers without queries or getinfo count as answered but change nothing",
       abc,
       ok_body(R"({"url":"a.example.com/x"},)"
               R"({"url":"b.example.com/y","queries":{"other":{"reputation":5}}},)"
               R"({"url":"c.example.com/z","queries":{"getinfo":[{"reputation":5}]}})"),
       {"ok", "ok", "ok"},
       {}},
      {"no results member", abc, R"({"status":200})", {"-1", "-1", "-1"}, {}},
      {"results not an array",
       abc,
       R"({"status":200,"results":)" + url_result(a, R"({"reputation":1})") + "}",
       {"-1", "-1", "-1"},
       {}},
      {"elements that name no request",
       abc,
       ok_body(R"(5,"a.example.com/x",null,{"queries":{"getinfo":{}}},{"url":7,"queries":{"getinfo":{}}})"),
       {"-1", "-1", "-1"},
       {}},
      {"numbers keep their low 8 bits",
       abc,
       ok_body(url_result(a, R"({"reputation":300,"cats":[{"catid":263,"conf":-1}]})") + "," +
               url_result(b, R"({"reputation":1e30,"cats":[{"catid":12.9,"conf":"50"}]})") + "," +
               url_result(c, R"({"reputation":"77"})")),
       {"ok s44 [7/255] cached", "ok s255 [12/0] cached", "ok cached"},
       {}},
      {"only a1cat 1 marks a whole-host answer",
       abc,
       ok_body(url_result(a, R"({"a1cat":1,"reputation":1})") + "," + url_result(b, R"({"a1cat":2,"reputation":1})") +
               "," + url_result(c, R"({"a1cat":true,"reputation":1})")),
       {"ok s1 f1 cached", "ok s1 cached", "ok s1 cached"},
       {}},
      {"member names in any case",
       abc,
       R"({"Status":200,"RESULTS":[{"URL":"a.example.com/x","Queries":{"GetInfo":{"A1Cat":1,"Reputation":70,)"
       R"("LCP":"a.example.com","Cats":[{"CatId":4,"Conf":50}]}}}]})",
       {"ok s70 f1 [4/50] lcp=a.example.com cached", "-1", "-1"},
       {}},
      {"the service's key replaces the request's",
       abc,
       ok_body(url_result(a, R"({"reputation":5,"lcp":"example.com/other"})") + "," +
               url_result(b, R"({"reputation":5,"lcp":7})") + "," +
               url_result(c, R"({"reputation":5,"lcp":")" + std::string(3000, 'k') + R"("})")),
       {"ok s5 lcp=example.com/other cached", "ok s5 cached", "ok s5 lcp=<1023 chars> cached"},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Restarting per case gives every case an empty cache, so " cached" only reflects what this
    // reply stored.
    start(QV_MODE_REP);
    qv_url_request* head = chain(tc.urls);
    const uint32_t errors = proto_->errors();
    LogCapture log;
    process_getinfo_response(proto_.get(), head, tc.body.data(), tc.body.size(), &answers_);
    EXPECT_EQ(outcomes(), tc.expect);
    EXPECT_EQ(log.take(), tc.log);
    // A 200 reply counts no protocol error, even when results are missing, malformed or unmatched.
    EXPECT_EQ(proto_->errors(), errors);
  }
}

// ---- domain lookup results -------------------------------------------------------

TEST_F(ProtoTest, DomainResultsAreMatchedFilledAndCached) {
  const std::vector<const char*> five = {"d1.example.com", "d2.example.com", "d3.example.com", "d4.example.com",
                                         "d5.example.com"};
  // answer(i) yields score 10*i, a host name equal to the domain, and one category i at confidence
  // i; answer(3) carries dss 30 and category 3/3.
  auto answer = [](int i) {
    const std::string d = "d" + std::to_string(i) + ".example.com";
    return value_result(d, R"({"dss":)" + std::to_string(10 * i) + R"(,"fqdn":")" + d + R"(","cats":[{"catid":)" +
                               std::to_string(i) + R"(,"conf":)" + std::to_string(i) + "}]}");
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expect;
    std::vector<std::string> log;
  };
  // Domain results are matched by "value" just as URL results are by "url". The "dss" member fills
  // the score, and the request's host name is set from "fqdn", cut to 255 characters. An answer
  // whose host name or key differs from what a fresh lookup of the same URL uses is filled but not
  // found in the cache. An element keyed by "url" names no request in this mode and is skipped
  // silently.
  const std::vector<Case> cases = {
      {"five domains in shuffled order",
       ok_body(answer(3) + "," + answer(5) + "," + answer(1) + "," + answer(4) + "," + answer(2)),
       {"ok s10 [1/1] fqdn=d1.example.com cached", "ok s20 [2/2] fqdn=d2.example.com cached",
        "ok s30 [3/3] fqdn=d3.example.com cached", "ok s40 [4/4] fqdn=d4.example.com cached",
        "ok s50 [5/5] fqdn=d5.example.com cached"},
       {}},
      {"host name cut to 255 characters, and the cache key is the host name",
       ok_body(value_result("d1.example.com", R"({"dss":1,"fqdn":")" + std::string(400, 'h') + R"("})")),
       {"ok s1 fqdn=<255 chars>", "-1", "-1", "-1", "-1"},
       {}},
      {"no categories, and a whole-host answer",
       ok_body(value_result("d1.example.com", R"({"a1cat":1,"dss":30,"fqdn":"d1.example.com"})")),
       {"ok s30 f1 fqdn=d1.example.com cached", "-1", "-1", "-1", "-1"},
       {}},
      {"no queries", ok_body(R"({"value":"d1.example.com","getinfo":{"dss":5}})"), {"ok", "-1", "-1", "-1", "-1"}, {}},
      {"the service's key replaces the request's",
       ok_body(value_result("d1.example.com", R"({"dss":9,"lcp":"example.com","fqdn":"example.com"})")),
       {"ok s9 lcp=example.com fqdn=example.com", "-1", "-1", "-1", "-1"},
       {}},
      {"a value never sent, and an element keyed by url",
       ok_body(value_result("zz.example.com", "{}") + "," + url_result("d2.example.com", R"({"dss":1})")),
       {"-1", "-1", "-1", "-1", "-1"},
       {"parse_getdss_response: Cannot find request for zz.example.com"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case restarts in domain mode, so the cache is empty and keyed the way domain answers
    // are stored.
    start(QV_MODE_DSS);
    qv_url_request* head = chain(five);
    LogCapture log;
    process_getdss_response(proto_.get(), head, tc.body.data(), tc.body.size(), &answers_);
    EXPECT_EQ(outcomes(), tc.expect);
    EXPECT_EQ(log.take(), tc.log);
  }
}

// The protocol only fills requests; the client's step caches them. A lookup
// answered in the other mode's form (a direct domain lookup in URL mode, or
// the reverse) fills the request but must not enter the cache, whose keys
// follow the client's mode.
TEST_F(ProtoTest, AnswersAreCachedOnlyInTheClientsOwnMode) {
  const std::string url_reply = ok_body(url_result("a.example.com", R"({"reputation":7})"));
  const std::string dss_reply = ok_body(value_result("a.example.com", R"({"dss":7,"fqdn":"a.example.com"})"));
  struct Case {
    int mode;
    bool domain_reply;
    bool with_step;
    const char* expect;
  };
  // Each row is mode, reply form, whether an answer step is passed, and the expected outcome. Only
  // a reply in the client's own form and a non-null step lead to " cached"; a null step fills the
  // request but stores nothing, even in the matching mode.
  const Case cases[] = {
      {QV_MODE_REP, false, true, "ok s7 cached"}, {QV_MODE_REP, true, true, "ok s7 fqdn=a.example.com"},
      {QV_MODE_DSS, false, true, "ok s7"},        {QV_MODE_DSS, true, true, "ok s7 fqdn=a.example.com cached"},
      {QV_MODE_REP, false, false, "ok s7"},       {QV_MODE_DSS, true, false, "ok s7 fqdn=a.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.domain_reply ? " domain" : " url") + (c.with_step ? "" : " no step"));
    start(c.mode);
    // A local step is built per case against the freshly started cache, so a null step can be
    // passed instead when the row asks for it.
    ClientAnswers answers(c.mode, cache_.get(), nullptr);
    AnswerStep* step = c.with_step ? &answers : nullptr;
    qv_url_request* head = chain({"a.example.com"});
    if (c.domain_reply) {
      process_getdss_response(proto_.get(), head, dss_reply.data(), dss_reply.size(), step);
    } else {
      process_getinfo_response(proto_.get(), head, url_reply.data(), url_reply.size(), step);
    }
    EXPECT_EQ(outcome(0), c.expect);
  }
}

// Every URL answer's score, and the zero of an unanswered request, feeds the
// trust average; domain scores do not.
TEST_F(ProtoTest, UrlScoresFeedTheTrustAverage) {
  struct Case {
    bool domain;
    std::string body;
    uint32_t trust;
  };
  // In the URL case the trust average is (0 + 80 + 70) / 3 = 50, with the unanswered first request
  // contributing 0. The domain case expects 0 although one answer scores 90.
  const Case cases[] = {
      {false,
       ok_body(url_result("b.example.com", R"({"reputation":80})") + "," +
               url_result("c.example.com", R"({"reputation":70})")),
       50},
      {true, ok_body(value_result("b.example.com", R"({"dss":90})")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new statistics part per case keeps the two averages from mixing.
    Stats stats_part(nullptr, nullptr);  // an empty average
    qv_url_request* head = chain({"a.example.com", "b.example.com", "c.example.com"});
    ClientAnswers answers(c.domain ? QV_MODE_DSS : QV_MODE_REP, cache_.get(), &stats_part);
    if (c.domain) {
      process_getdss_response(proto_.get(), head, c.body.data(), c.body.size(), &answers);
    } else {
      process_getinfo_response(proto_.get(), head, c.body.data(), c.body.size(), &answers);
    }
    qv_stats stats{};
    stats_part.get(&stats);
    EXPECT_EQ(stats.trust_score, c.trust);
  }
}

// ---- completion of a batch whose callbacks free the requests -----------------------

qv_url_request* owned_chain(int count) {
  // Building from count down to 1 and prepending each request leaves the list in order r1, r2,
  // ..., with serials equal to their numbers.
  qv_url_request* head = nullptr;
  for (int i = count; i >= 1; --i) {
    // Each request comes from qv_malloc because record_and_free releases it with qv_free when it
    // completes.
    auto* req = static_cast<qv_url_request*>(qv_malloc(sizeof(qv_url_request)));
    // Appended, not "r" + ...: g++ 12 -O3 warns falsely (-Wrestrict) on that form.
    std::string host = "r";
    host += std::to_string(i);
    host += ".example.com";
    EXPECT_EQ(qv_init_request(req, host.c_str(), i), 0);
    req->callback = &record_and_free;
    req->next = head;
    head = req;
  }
  return head;
}

// lookup_error must complete every pending request with -1 in chain order, clear the data pointer
// and the busy, retry and loop state, empty the reply buffer, and still leave the descriptor
// alone.
TEST_F(ProtoTest, LookupErrorCompletesEveryRequestAndForgetsTheExchange) {
  auto conn = std::make_unique<qv_connection>();
  qv_net_reset(conn.get());
  conn->proto = proto_.get();
  // Descriptor 1000 is never opened; the check below shows it survives lookup_error unchanged.
  conn->fd.reset(1000);  // not a real socket: lookup_error must not touch it
  conn->data = owned_chain(3);
  conn->busy = 1;
  conn->retry = 2;
  conn->loop = 1;
  std::strcpy(conn->buf, "stale reply");
  conn->buf_len = 11;
  // Freed is cleared only after owned_chain so that it records nothing but this test's
  // completions.
  Freed.clear();

  EXPECT_EQ(lookup_error(conn.get()), -1);
  EXPECT_EQ(Freed, (std::vector<std::pair<uint32_t, int>>{{1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(conn->data, nullptr);
  EXPECT_EQ(conn->busy, 0);
  EXPECT_EQ(conn->retry, 0);
  EXPECT_EQ(conn->loop, 0);
  EXPECT_EQ(conn->buf_len, 0u);
  EXPECT_EQ(conn->buf[0], '\0');
  EXPECT_EQ(conn->fd.get(), 1000);
  (void)conn->fd.release();

  // Both a null connection and cleaning a null connection must be accepted without a crash.
  EXPECT_EQ(lookup_error(nullptr), -1);
  clean_connection(nullptr);
}

TEST_F(ProtoTest, RepliesCompleteRequestsWhoseCallbacksFreeThem) {
  struct Case {
    bool domain;
    std::string body;
    std::vector<std::pair<uint32_t, int>> expect;
  };
  // In the first case results arrive for r3 and then r2, yet Freed lists serials 1, 2, 3.
  // Completions follow chain order rather than result order, which matters because each callback
  // releases its request and later matching must not touch it. A refused status or an unreadable
  // body completes all three with -1.
  const Case cases[] = {
      {false,
       ok_body(url_result("r3.example.com", "{}") + "," + url_result("r2.example.com", "{}")),
       {{1, -1}, {2, 0}, {3, 0}}},
      {false, R"({"status":500})", {{1, -1}, {2, -1}, {3, -1}}},
      {true, ok_body(value_result("r1.example.com", "{}")), {{1, 0}, {2, -1}, {3, -1}}},
      {true, "{", {{1, -1}, {2, -1}, {3, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Freed.clear();
    qv_url_request* head = owned_chain(3);
    if (c.domain) {
      // The step argument is omitted here, so these calls rely on its default and nothing is
      // cached.
      process_getdss_response(proto_.get(), head, c.body.data(), c.body.size());
    } else {
      process_getinfo_response(proto_.get(), head, c.body.data(), c.body.size());
    }
    EXPECT_EQ(Freed, c.expect);
  }
}

// ---- the network half ----------------------------------------------------------------

TEST_F(ProtoTest, MissingArgumentsCallAndCountNothing) {
  qv_stats stats{};
  // get_stats reads and then resets the counters, so this call clears whatever earlier tests
  // counted.
  proto_->get_stats(&stats);
  auto conn = std::make_unique<qv_connection>();
  qv_net_reset(conn.get());
  conn->proto = proto_.get();
  qv_url_request* head = chain({"a.example.com"});
  // A missing connection or a missing head returns -1 before any callback runs and before any
  // lookup is counted.
  EXPECT_EQ(qv_proto_getinfo(nullptr, head), -1);
  EXPECT_EQ(qv_proto_getdss(nullptr, head), -1);
  EXPECT_EQ(qv_proto_getinfo(conn.get(), nullptr), -1);
  EXPECT_EQ(qv_proto_getdss(conn.get(), nullptr), -1);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(proto_->lookups(), 0u);
  // Passing no output structure must be accepted.
  proto_->get_stats(nullptr);
}

// A TCP port on the loopback that refuses connections: bound once, then
// released.
uint16_t refused_port() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back.
  // The socket is closed without listening, so connections to that port are refused while nothing
  // else takes it. The result is 0 on any failure, which SetUp rejects.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(sin.sin_port) : 0;
}

// The service cannot be reached: every exchange fails at its first write.
class UnreachableServiceTest : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    qv_init_params params{};
    std::strcpy(params.server, "127.0.0.1");
    // The server port comes from refused_port(), so every exchange fails when it first writes.
    params.server_port = refused_port();
    params.timeout = 5;
    // The assertion follows the assignment so that a port of 0 stops the test before Net::start is
    // tried.
    ASSERT_NE(params.server_port, 0);
    net_ = Net::start(params);
    ASSERT_TRUE(net_);
    qv_net_reset(conn_.get(), net_.get());
    conn_->proto = proto_.get();
    qv_stats stats{};
    proto_->get_stats(&stats);  // forget what earlier tests counted
  }
  void TearDown() override {
    // The connection is closed before the Net it was reset against is dropped.
    qv_net_close(conn_.get());
    net_.reset();
    ProtoTest::TearDown();
  }

  std::shared_ptr<Net> net_;
  std::unique_ptr<qv_connection> conn_ = std::make_unique<qv_connection>();
};

TEST_F(UnreachableServiceTest, UnsentBatchesAreCountedAndCompleteEveryRequest) {
  // A batch that cannot be sent returns -1, completes every request with -1 and leaves no pending
  // data on the connection.
  EXPECT_EQ(qv_proto_getinfo(conn_.get(), chain({"a.example.com/x", "b.example.com/y", "c.example.com/z"}, 9)), -1);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"-1", "-1", "-1"}));
  EXPECT_EQ(conn_->data, nullptr);
  EXPECT_EQ(qv_proto_getdss(conn_.get(), chain({"a.example.com", "b.example.com"})), -1);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"-1", "-1"}));

  qv_stats stats{};
  proto_->get_stats(&stats);
  // Unsent batches still count: five requests give cloud_hits 5 and two batches give cloud_lookups
  // 2.
  EXPECT_EQ(stats.cloud_hits, 5u);
  EXPECT_EQ(stats.cloud_lookups, 2u);
  EXPECT_EQ(stats.proto_errors, 0u);  // nothing was received
}

TEST_F(UnreachableServiceTest, FailedStatisticsPostsEndTheExchangeAndNumberTheirRequests) {
  qv_stats_request req{};
  std::vector<unsigned long> ids;
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    EXPECT_EQ(qv_proto_post_stats(conn_.get(), &req), -1);
    // Each failed post logs exactly once, leaves the connection idle and closes its descriptor.
    EXPECT_EQ(log.count("qv_proto_post_stats: Error posting stats"), 1u);
    EXPECT_EQ(conn_->busy, 0);
    EXPECT_EQ(conn_->fd.get(), -1);
    // The request text stays in the buffer after the failed write.
    const std::string text(conn_->buf);
    EXPECT_EQ(text.rfind("POST /1.0/url HTTP/1.1\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
    // The request id is read from the text after the 14 characters of {"requestid":", and
    // std::stoul stops at the closing quote.
    const size_t at = text.find(R"({"requestid":")");
    ASSERT_NE(at, std::string::npos) << text;
    ids.push_back(std::stoul(text.substr(at + 14)));
  }
  // Consecutive posts must carry consecutive request ids, so every post takes the next number even
  // when it fails.
  EXPECT_EQ(ids[1], ids[0] + 1);
}

// Whole exchanges with the loopback classification service.
class ServiceTest : public ServiceSuite<ServiceTest, ProtoTest> {
 public:  // the suite's service reads it
  static std::string service_data() {
    // The service answers the two URLs and the one domain listed here and returns the scparams for
    // statistics posts; c.example.com/z is absent, so it stays unanswered.
    return R"({
      "urls": {"a.example.com/x": {"cats": [[3, 90]], "reputation": 80, "a1cat": 0},
               "b.example.com/y": {"reputation": 40}},
      "domains": {"d1.example.com": {"cats": [[5, 60]], "dss": 70, "fqdn": "d1.example.com"}},
      "scparams": {"ttl_bias": "1,2,-3", "major": 1, "minor": 0, "trust_bias": -2, "ttl": 3600, "flags": 4}})";
  }

 protected:
  void SetUp() override {
    // service_ready runs first and the expectation on the oem is reset to null, since another test
    // changes it for the same service.
    ASSERT_NO_FATAL_FAILURE(service_ready());
    ASSERT_TRUE(svc_->config(R"({"expect_oem": null})"));
    ProtoTest::SetUp();
    qv_init_params params{};
    std::strcpy(params.server, "127.0.0.1");
    params.server_port = static_cast<uint16_t>(svc_->port());
    // The service's CA path is given as the certificate, so the client can verify that service.
    std::strcpy(params.cert, svc_->ca_path().c_str());
    params.timeout = 5;
    net_ = Net::start(params);
    ASSERT_TRUE(net_);
    qv_net_reset(conn_.get(), net_.get());
    conn_->proto = proto_.get();
    qv_stats stats{};
    // get_stats resets the counters so that the exchange counts below start from zero.
    proto_->get_stats(&stats);  // forget what earlier tests counted
  }
  void TearDown() override {
    qv_net_close(conn_.get());
    net_.reset();
    ProtoTest::TearDown();
  }

  std::shared_ptr<Net> net_;
  std::unique_ptr<qv_connection> conn_ = std::make_unique<qv_connection>();
};

TEST_F(ServiceTest, BatchesShareOneKeptAliveConnection) {
  // Both rounds send the same three URLs with serial 5; a and b are answered and cached, while c
  // completes with -1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(
        qv_proto_getinfo(conn_.get(), chain({"a.example.com/x", "b.example.com/y", "c.example.com/z"}, 5), &answers_),
        0);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"ok s80 [3/90] cached", "ok s40 cached", "-1"}));
    EXPECT_EQ(conn_->data, nullptr);
    EXPECT_NE(conn_->fd.get(), -1);  // kept for the next batch
  }
  EXPECT_EQ(qv_proto_getdss(conn_.get(), chain({"d1.example.com"}), &answers_), 0);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"ok s70 f1 [5/60] fqdn=d1.example.com"});
  // One handshake for three batches shows that both URL batches and the domain batch used the same
  // connection.
  EXPECT_EQ(svc_->handshakes(), 1);
  EXPECT_EQ(svc_->batch_sizes(), (std::vector<long>{3, 3, 1}));

  qv_stats stats{};
  proto_->get_stats(&stats);
  // Three, three and one requests give cloud_hits 7; three batches give cloud_lookups 3.
  EXPECT_EQ(stats.cloud_hits, 7u);
  EXPECT_EQ(stats.cloud_lookups, 3u);
  EXPECT_EQ(stats.proto_errors, 0u);
}

TEST_F(ServiceTest, RefusalsAndTransportFailuresCompleteEveryRequest) {
  // With an oem the client does not send, the service answers with a 401 status in the JSON body.
  ASSERT_TRUE(svc_->config(R"({"expect_oem": "someone-else"})"));
  LogCapture log;
  // The exchange itself succeeds and returns 0, even though the refusal completes both requests
  // with -1 and counts one protocol error.
  EXPECT_EQ(qv_proto_getinfo(conn_.get(), chain({"a.example.com/x", "b.example.com/y"}), &answers_), 0);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"-1", "-1"}));
  EXPECT_EQ(proto_->errors(), 1u);
  bool unauthorized = false;
  for (const std::string& line : log.take()) unauthorized |= line.rfind("url/getinfo: (401): ", 0) == 0;
  EXPECT_TRUE(unauthorized);

  ASSERT_TRUE(svc_->config(R"({"expect_oem": null})"));
  // An HTTP-level 503 makes the call return -1 and complete every request, but adds nothing to the
  // protocol error count.
  ASSERT_TRUE(svc_->fault(R"({"http_status": 503})"));
  EXPECT_EQ(qv_proto_getinfo(conn_.get(), chain({"a.example.com/x", "b.example.com/y"}), &answers_), -1);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"-1", "-1"}));
  EXPECT_EQ(conn_->data, nullptr);
  EXPECT_EQ(proto_->errors(), 1u);  // the HTTP layer counts that one
}

TEST_F(ServiceTest, StatisticsExchange) {
  qv_stats_request req{};
  req.stats.cache_hits = 12;
  req.stats.lookup_mode = QV_MODE_DSS;
  // A successful post leaves the connection busy with the request as its pending data until
  // qv_proto_stats_read collects the reply.
  ASSERT_EQ(qv_proto_post_stats(conn_.get(), &req), 0);
  EXPECT_EQ(conn_->busy, 1);
  EXPECT_EQ(conn_->data, &req);
  EXPECT_GT(qv_proto_stats_read(conn_.get()), 0);
  EXPECT_EQ(conn_->busy, 0);
  // After the read the connection is idle and its descriptor is closed, matching the "Connection:
  // close" header of a statistics post.
  EXPECT_EQ(conn_->fd.get(), -1);
  // The service's "1,2,-3" fills the first three entries, and the fourth stays 0.
  EXPECT_EQ(std::vector<int>(req.ttl_bias, req.ttl_bias + 4), (std::vector<int>{1, 2, -3, 0}));
  EXPECT_EQ(req.major, 1);
  EXPECT_EQ(req.minor, 0);
  EXPECT_EQ(req.trust_bias, -2);
  EXPECT_EQ(req.ttl, 3600u);
  EXPECT_EQ(req.flags, 4u);
  const std::vector<std::string> posts = svc_->stats_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The posted line starts with the cache-hit count, and because the mode is QV_MODE_DSS it ends
  // with "|om=dss".
  EXPECT_EQ(posts[0].rfind("ca=12|", 0), 0u) << posts[0];
  EXPECT_EQ(posts[0].substr(posts[0].size() - 7), "|om=dss");

  // A status of 500 inside the JSON reply lets the post succeed, but the read returns -1, counts
  // one protocol error and ends the exchange.
  ASSERT_TRUE(svc_->fault(R"({"json_status": 500})"));
  ASSERT_EQ(qv_proto_post_stats(conn_.get(), &req), 0);
  EXPECT_EQ(qv_proto_stats_read(conn_.get()), -1);
  EXPECT_EQ(proto_->errors(), 1u);
  EXPECT_EQ(conn_->busy, 0);
}

// ---- statistics ------------------------------------------------------------------------

TEST_F(ProtoTest, StatisticsReadAndResetTheCounters) {
  qv_stats stats{};
  // Counters are reset first, so exactly the three refusals below are counted.
  proto_->get_stats(&stats);  // forget what earlier tests counted
  const std::string refused = R"({"status":403})";
  for (int i = 0; i < 2; ++i)
    process_getinfo_response(proto_.get(), chain({"a.example.com"}), refused.data(), refused.size());
  process_getdss_response(proto_.get(), chain({"a.example.com"}), refused.data(), refused.size());
  EXPECT_EQ(proto_->errors(), 3u);
  EXPECT_EQ(proto_->errors(), 3u);  // reading alone resets nothing

  // A zeroed structure makes the copied values come only from get_stats.
  stats = qv_stats{};
  proto_->get_stats(&stats);
  EXPECT_EQ(stats.proto_errors, 3u);
  EXPECT_EQ(stats.uncat_responses, 0u);
  EXPECT_EQ(stats.lookup_mode, static_cast<uint32_t>(QV_MODE_REP));
  // The second read finds every counter reset to zero by the first.
  proto_->get_stats(&stats);
  EXPECT_EQ(stats.proto_errors, 0u);
  EXPECT_EQ(stats.cloud_hits, 0u);
  EXPECT_EQ(stats.cloud_lookups, 0u);

  start(QV_MODE_DSS);
  // The mode is reported from the Proto that start() built, not from a counter, so it survives
  // resets.
  proto_->get_stats(&stats);
  EXPECT_EQ(stats.lookup_mode, static_cast<uint32_t>(QV_MODE_DSS));
}

TEST_F(ProtoTest, StatisticsBody) {
  // The initialisers fill the snapshot's members in declaration order; the expected line gives the
  // key each value must appear under.
  qv_stats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1700000000, QV_MODE_REP};
  const std::string line =
      "ca=1|cl=2|nq=3|db=4|uc=5|cs=6|qs=7|tr=8|ut=9|ne=10|he=11|be=12|mi=13|fl=14|st=0|ig=1700000000|ir=0|it=0|"
      "cp=0|cc=0|cf=0|ci=0|cu=0|m5=0|mo=0|ps=0|t5=0|tu=0|th=0|te=0|k1=2|k2=0|pl=0|os=C-SDK Linux|om=";
  // The statistics line is sent as the only element of "urls", with the query "getscparams",
  // "nocache":1 and the serial as "requestid".
  JsonText body = build_stats_body(proto_->identity(), &s, 7);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      std::string(body.get()),
      R"({"requestid":"7","urls":[")" + line +
          R"(qvdb"],"queries":["getscparams"],"oemid":"oem1","deviceid":"dev1","uid":"uid1","xml":0,"nocache":1})");

  // In domain mode the line ends in "om=dss" instead of "om=qvdb", and serial 0 is still sent as
  // "requestid":"0".
  s.lookup_mode = QV_MODE_DSS;
  body = build_stats_body(proto_->identity(), &s, 0);
  ASSERT_TRUE(body);
  EXPECT_NE(std::string(body.get()).find(R"({"requestid":"0",)"), std::string::npos);
  EXPECT_NE(std::string(body.get()).find("|om=dss\"]"), std::string::npos);
  // Without a snapshot no body is built.
  EXPECT_FALSE(build_stats_body(proto_->identity(), nullptr, 0));
}

TEST_F(ProtoTest, StatisticsReplies) {
  // reply() wraps the parameters in a 200 reply with one result whose getscparams query holds
  // them.
  auto reply = [](const std::string& params) {
    return R"({"status":200,"results":[{"queries":{"getscparams":)" + params + "}}]}";
  };
  std::string many;
  std::vector<int> first_hundred;
  // The 150 numbers provide more entries than fit, so only the first QV_TTL_BIAS_COUNT are
  // expected.
  for (int i = 1; i <= 150; ++i) many += std::to_string(i) + ",";
  for (int i = 1; i <= QV_TTL_BIAS_COUNT; ++i) first_hundred.push_back(i);
  struct Case {
    const char* name;
    std::string body;
    int rc;
    std::vector<int> bias;  // leading entries; the rest must be 0
    int major, minor, trust_bias;
    unsigned ttl, flags;
    std::string log;
  };
  // ttl_bias is a comma-separated list of integers. Leading white space before each number is
  // skipped, and any other character or an empty entry ends the list. At most QV_TTL_BIAS_COUNT
  // entries are taken, and out-of-range values saturate. Without a string ttl_bias nothing at all
  // is taken, so major, minor and ttl stay 0 even when present. Refused or unparseable replies
  // return -1, count an error and log under "getscparams".
  const std::vector<Case> cases = {
      {"a full reply",
       reply(R"({"ttl_bias":"1,2,-3","major":1,"minor":0,"trust_bias":-4,"ttl":3600,"flags":5})"),
       0,
       {1, 2, -3},
       1,
       0,
       -4,
       3600,
       5,
       ""},
      {"white space before numbers",
       reply(R"({"ttl_bias":" 4,\t5, 6","major":2,"minor":1})"),
       0,
       {4, 5, 6},
       2,
       1,
       0,
       0,
       0,
       ""},
      {"another character ends the list", reply(R"({"ttl_bias":"1;2,3","major":1})"), 0, {1}, 1, 0, 0, 0, 0, ""},
      {"an empty entry ends the list", reply(R"({"ttl_bias":"1,,3","major":1})"), 0, {1}, 1, 0, 0, 0, 0, ""},
      {"at most 100 entries", reply(R"({"ttl_bias":")" + many + R"(","major":1})"), 0, first_hundred, 1, 0, 0, 0, 0,
       ""},
      {"huge entries saturate",
       reply(R"({"ttl_bias":"99999999999,-99999999999","major":1})"),
       0,
       {INT_MAX, INT_MIN},
       1,
       0,
       0,
       0,
       0,
       ""},
      {"member names in any case",
       R"({"STATUS":200,"Results":[{"Queries":{"GetScParams":{"TTL_BIAS":"9","Major":3}}}]})",
       0,
       {9},
       3,
       0,
       0,
       0,
       0,
       ""},
      {"without ttl_bias nothing is taken", reply(R"({"major":2,"minor":2,"ttl":1})"), 0, {}, 0, 0, 0, 0, 0, ""},
      {"ttl_bias not a string", reply(R"({"ttl_bias":[1,2],"major":2})"), 0, {}, 0, 0, 0, 0, 0, ""},
      {"no results", R"({"status":200,"results":[]})", 0, {}, 0, 0, 0, 0, 0, ""},
      {"results not an array", R"({"status":200,"results":{"queries":{}}})", 0, {}, 0, 0, 0, 0, 0, ""},
      {"refused",
       R"({"status":500})",
       -1,
       {},
       0,
       0,
       0,
       0,
       0,
       "getscparams: (500): Internal Error: The server encountered an internal error processing the request - 0:  "},
      {"not JSON", "<html>", -1, {}, 0, 0, 0, 0, 0, "getscparams: Invalid server response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_stats_request req{};
    // Entries, major and minor are preset to 77, so every case checks that values the reply does
    // not set come back as 0.
    std::fill(std::begin(req.ttl_bias), std::end(req.ttl_bias), 77);  // stale values are cleared
    req.major = req.minor = 77;
    // The cache-hit count is set only to confirm that parsing the reply leaves the snapshot
    // untouched.
    req.stats.cache_hits = 5;  // the snapshot is not the reply's
    const uint32_t errors = proto_->errors();
    LogCapture log;
    EXPECT_EQ(process_stats_reply(proto_.get(), &req, c.body.data(), c.body.size()), c.rc);
    std::vector<int> expect_bias = c.bias;
    expect_bias.resize(QV_TTL_BIAS_COUNT, 0);
    EXPECT_EQ(std::vector<int>(std::begin(req.ttl_bias), std::end(req.ttl_bias)), expect_bias);
    EXPECT_EQ(req.major, c.major);
    EXPECT_EQ(req.minor, c.minor);
    EXPECT_EQ(req.trust_bias, c.trust_bias);
    EXPECT_EQ(req.ttl, c.ttl);
    EXPECT_EQ(req.flags, c.flags);
    EXPECT_EQ(req.stats.cache_hits, 5u);
    // Only replies that return -1 add a protocol error.
    EXPECT_EQ(proto_->errors(), errors + (c.rc == 0 ? 0 : 1));
    EXPECT_EQ(log.take(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST_F(ProtoTest, StatisticsExchangeWithoutARequest) {
  auto conn = std::make_unique<qv_connection>();
  qv_net_reset(conn.get());
  conn->proto = proto_.get();
  LogCapture log;
  // With no connection the call returns -1 and logs nothing.
  EXPECT_EQ(qv_proto_post_stats(nullptr, nullptr), -1);
  EXPECT_TRUE(log.take().empty());

  // With a connection but no request the post fails, logs one error line and leaves the connection
  // idle.
  EXPECT_EQ(qv_proto_post_stats(conn.get(), nullptr), -1);
  EXPECT_EQ(log.take(), std::vector<std::string>{"qv_proto_post_stats: Error posting stats"});
  EXPECT_EQ(conn->busy, 0);

  // A busy connection with no pending request cannot be read; the read returns -1 and clears the
  // busy state.
  conn->busy = 1;
  conn->data = nullptr;
  EXPECT_EQ(qv_proto_stats_read(conn.get()), -1);
  EXPECT_EQ(conn->busy, 0);
  EXPECT_EQ(qv_proto_stats_read(nullptr), -1);
}

}  // namespace
