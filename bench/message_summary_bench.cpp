// Parsing the header block of a realistic message (a mailing-list message with a delivery trail,
// signatures, folded and encoded headers, and several recipients).

#include <string>

#include <benchmark/benchmark.h>

#include "hosts/mail/message_summary.h"

namespace {

// Header text fed unchanged to each parse, so every iteration does the same work. Lines end in
// CRLF and the block stops after its last field, with no empty line. Its awkward spots are
// deliberate parser work: a line opening with a tab or space continues the field above, the
// Subject is two encoded words (one B, one Q) on separate lines, and the quoted comma in "Chen,
// Wei" separates nothing, so To has three recipients although it holds three commas.
const std::string kHeaderBlock =
    "Return-Path: <bounce-1234-ann.baker=example.org@lists.example.net>\r\n"
    "Delivered-To: ann.baker@example.org\r\n"
    "Received: from mx2.example.org (mx2.example.org [198.51.100.20])\r\n"
    "\tby mail.example.org (ExampleMTA) with ESMTPS id 4TvQ1k2Xyz\r\n"
    "\tfor <ann.baker@example.org>; Tue, 12 Mar 2024 09:41:09 +0100 (CET)\r\n"
    "Received: from lists.example.net (lists.example.net [192.0.2.7])\r\n"
    "\tby mx2.example.org (ExampleMTA) with ESMTP id 4TvQ1j6Abc;\r\n"
    "\tTue, 12 Mar 2024 09:41:08 +0100 (CET)\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=lists.example.net;\r\n"
    "\ts=2024; t=1710232868; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\th=From:To:Cc:Subject:Date:Message-ID:List-Id;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSwganVzdCBiZW5jaG1hcmsgZmlsbGVy\r\n"
    "\t IGRhdGEgb2YgYSByZWFsaXN0aWMgbGVuZ3RoIGZvciBhIERLSU0gaGVhZGVyIGxpbmUu\r\n"
    "Authentication-Results: mail.example.org; dkim=pass header.d=lists.example.net;\r\n"
    "\tspf=pass smtp.mailfrom=lists.example.net; dmarc=pass\r\n"
    "From: =?UTF-8?Q?Gr=C3=A9goire_Lef=C3=A8vre?= <gregoire@exemple.fr>\r\n"
    "To: Ann Baker <ann.baker@example.org>, \"Chen, Wei\" <wei.chen@uni.example.edu>,\r\n"
    " team@work.example.com\r\n"
    "Cc: Kate O'Hara <kate@ohara.example.ie>, Boss <the.boss@work.example.com>\r\n"
    "Subject: =?UTF-8?B?UmFwcGVsIDogcsOpdW5pb24gZCfDqXF1aXBlIMOgIDE0aA==?=\r\n"
    " =?UTF-8?Q?_et_ordre_du_jour?=\r\n"
    "Date: Tue, 12 Mar 2024 09:41:07 +0100\r\n"
    "Message-ID: <20240312084107.12345.abcdef@exemple.fr>\r\n"
    "In-Reply-To: <20240311170000.999.xyz@work.example.com>\r\n"
    "References: <20240310120000.111.aaa@work.example.com>\r\n"
    " <20240311170000.999.xyz@work.example.com>\r\n"
    "List-Id: Team announcements <team.lists.example.net>\r\n"
    "List-Unsubscribe: <mailto:leave-team@lists.example.net>,\r\n"
    " <https://lists.example.net/unsubscribe/team>\r\n"
    "Precedence: list\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1_5f2c8e0d\"\r\n"
    "X-Mailer: Quill Mail 3.1\r\n"
    "X-Priority: 3\r\n";

void BM_MessageHeaderParse(benchmark::State& state) {
  for (auto _ : state) {
    // The summary lives for one iteration, so the measured time covers destroying it as well as
    // the parse.
    auto summary = maildir::summaryOfHeaderBlock(kHeaderBlock);
    // Reports an error instead of a plausible time if the parse finds no subject; only its
    // presence is tested, not the decoded text.
    if (!summary.subject) state.SkipWithError("no subject");
    // Makes the result count as used, so the optimiser can't discard the work that produced it.
    benchmark::DoNotOptimize(summary);
  }
  // Set after the loop, when the iteration count is final: 1,000 iterations over a 2,000-byte
  // block would give 2,000,000 bytes, which the library divides by the elapsed time to show a
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeaderBlock.size()));
}
BENCHMARK(BM_MessageHeaderParse)->Unit(benchmark::kMicrosecond);

}  // namespace
