// LSAs captured from real OSPFv2 routers, byte for byte, for the LSA codec
// tests: each string is one whole LSA in lower-case hex (the 20-byte header
// and its body, exactly LS length bytes, Fletcher checksum valid; LS age as
// it was on the wire).
//
// They were taken from the LS Update packets of FRR 8.4 ospfd and BIRD
// 2.0.12 running together in network namespaces (scripts/capture_lsas.py).
// The backbone LAN 10.0.0.0/24 joins r1 (FRR, ABR), r2 (BIRD, ABR) and r3
// (FRR, the DR); r1 and r2 also share a point-to-point link 10.0.12.0/30 in
// the backbone and a virtual link through area 0.0.0.1. The LAN of area
// 0.0.0.1, 10.1.0.0/24, joins r1, r2, r4 (FRR) and r5 (BIRD, the DR); r4, r5
// and r2 export static routes as AS-external LSAs. Every router has one
// passive stub /24. Router IDs are 10.255.0.N for rN.
#pragma once

// FRR ABR r1 in area 0: flags B; links virtual (to 10.255.0.2), transit (DR 10.0.0.3), point-to-point, stub /30 of that link, stub /24; options E; no TOS.
inline constexpr const char* kFrrRouterLsaAbr =
    "000102010aff00010aff00018000000bdb100054"
    "010000050aff00020a0100010400000a0a0000030a0000010200000a0aff0002"
    "0a000c010100000a0a000c00fffffffc0300000a0a006500ffffff000300000a";
// FRR ABR r1 in area 0.0.0.1, the transit area of its virtual link: flags V|B; one transit link (DR 10.1.0.5).
inline constexpr const char* kFrrRouterLsaAbrTransitArea =
    "000102010aff00010aff000180000006917c0024"
    "050000010a0100050a0100010200000a";
// FRR ASBR r4 in area 0.0.0.1: flags E; transit link (DR 10.1.0.5) and stub /24.
inline constexpr const char* kFrrRouterLsaAsbr =
    "000102010aff00040aff00048000000780f80030"
    "020000020a0100050a0100040200000a0a016800ffffff000300000a";
// FRR internal router r3, the DR of the backbone LAN: flags 0; transit link to itself as DR and stub /24.
inline constexpr const char* kFrrRouterLsaInternal =
    "000102010aff00030aff0003800000052f570030"
    "000000020a0000030a0000030200000a0a006700ffffff000300000a";
// BIRD ABR and ASBR r2 in area 0: flags E|B; links virtual, point-to-point, stub /30, transit (DR 10.0.0.3), stub /24; options 0x42 (O|E).
inline constexpr const char* kBirdRouterLsaAbrAsbr =
    "000142010aff00020aff00028000000349640054"
    "030000050aff00010a0100020400000a0aff00010a000c020100000a0a000c00"
    "fffffffc0300000a0a0000030a0000020200000a0a006600ffffff000300000a";
// BIRD ABR and ASBR r2 in area 0.0.0.1, the transit area of its virtual link: flags V|E|B; one transit link; options 0x42.
inline constexpr const char* kBirdRouterLsaAbrTransitArea =
    "000142010aff00020aff000280000003d7f30024"
    "070000010a0100050a0100020200000a";
// BIRD ASBR r5 in area 0.0.0.1, the DR of that LAN: flags E; transit link and stub /24; options 0x42.
inline constexpr const char* kBirdRouterLsaAsbr =
    "000142010aff00050aff000580000002d9600030"
    "020000020a0100050a0100050200000a0a016900ffffff000300000a";
// FRR r3 as DR of the backbone LAN 10.0.0.0/24: mask /24, three attached routers (10.255.0.1, .2, .3).
inline constexpr const char* kFrrNetworkLsa =
    "000102020a0000030aff00038000000222f40024"
    "ffffff000aff00010aff00020aff0003";
// BIRD r5 as DR of the area 0.0.0.1 LAN 10.1.0.0/24: mask /24, four attached routers, the DR itself first; options 0x42.
inline constexpr const char* kBirdNetworkLsa =
    "000142020a0100050aff0005800000015b630028"
    "ffffff000aff00050aff00010aff00020aff0004";
// FRR ABR r1 into area 0: type 3 for 10.1.104.0/24, metric 20.
inline constexpr const char* kFrrSummaryLsa = "000102030a0168000aff000180000001c802001cffffff0000000014";
// FRR ABR r1 into area 0.0.0.1: type 3 for the point-to-point subnet 10.0.12.0/30, metric 10.
inline constexpr const char* kFrrSummaryLsaSlash30 = "000502030a000c000aff00018000000156de001cfffffffc0000000a";
// BIRD ABR r2 into area 0: type 3 for 10.1.105.0/24, metric 20; LSA ID is the network address.
inline constexpr const char* kBirdSummaryLsa = "000142030a0169000aff000280000001f394001cffffff0000000014";
// BIRD ABR r2 into area 0: type 3 for 10.1.104.0/24, metric 20; LSA ID 10.1.104.255 has the host bits set (prefix = ID & mask).
inline constexpr const char* kBirdSummaryLsaHostBitsId = "000142030a0168ff0aff000280000001fe8a001cffffff0000000014";
// FRR ABR r1 into area 0: type 4 for ASBR 10.255.0.4, mask 0.0.0.0, metric 10.
inline constexpr const char* kFrrAsbrSummaryLsa = "000102040aff00040aff000180000001b682001c000000000000000a";
// BIRD ABR r2 into area 0: type 4 for ASBR 10.255.0.5, mask 0.0.0.0, metric 10; options 0x42.
inline constexpr const char* kBirdAsbrSummaryLsa = "000142040aff00050aff000280000001e214001c000000000000000a";
// FRR ASBR r4: AS-external 172.16.4.0/24, E bit set (type 2), metric 20 (FRR's default), no forwarding address, tag 0.
inline constexpr const char* kFrrExternalLsaType2 =
    "00050205ac1004000aff00048000000187680024"
    "ffffff00800000140000000000000000";
// FRR ASBR r4: AS-external 172.16.14.0/24, E bit clear (type 1), metric 20, no forwarding address, tag 77.
inline constexpr const char* kFrrExternalLsaType1 =
    "00050205ac100e000aff00048000000105140024"
    "ffffff0000000014000000000000004d";
// FRR ASBR r4: AS-external 172.16.24.0/24, type 2, metric 20, forwarding address 10.1.0.5, tag 0.
inline constexpr const char* kFrrExternalLsaFwdAddr =
    "00050205ac1018000aff0004800000016b600024"
    "ffffff00800000140a01000500000000";
// BIRD ASBR r5: AS-external 172.16.5.0/24, E bit set (type 2), metric 30, no forwarding address, tag 0.
inline constexpr const char* kBirdExternalLsaType2 =
    "00050205ac1005000aff000580000001da090024"
    "ffffff008000001e0000000000000000";
// BIRD ASBR r5: AS-external 172.16.15.0/24, E bit clear (type 1), metric 20, no forwarding address, tag 88.
inline constexpr const char* kBirdExternalLsaType1 =
    "00050205ac100f000aff000580000001ba510024"
    "ffffff00000000140000000000000058";
// BIRD ASBR r5: AS-external 172.16.25.0/24, type 2, metric 30, forwarding address 10.1.0.4, tag 0.
inline constexpr const char* kBirdExternalLsaFwdAddr =
    "00050205ac1019000aff000580000001b0100024"
    "ffffff008000001e0a01000400000000";
// BIRD ABR/ASBR r2: AS-external 172.16.2.0/24, type 2, metric 40; LSA ID 172.16.2.255 has the host bits set.
inline constexpr const char* kBirdExternalLsaHostBitsId =
    "00010205ac1002ff0aff000280000001726d0024"
    "ffffff00800000280000000000000000";

// Every vector above, so a test can loop over all of them.
struct LsaVector {
  const char* name;
  const char* hex;
  int lsa_type;
};

inline constexpr LsaVector kLsaVectors[] = {
    {"kFrrRouterLsaAbr", kFrrRouterLsaAbr, 1},
    {"kFrrRouterLsaAbrTransitArea", kFrrRouterLsaAbrTransitArea, 1},
    {"kFrrRouterLsaAsbr", kFrrRouterLsaAsbr, 1},
    {"kFrrRouterLsaInternal", kFrrRouterLsaInternal, 1},
    {"kBirdRouterLsaAbrAsbr", kBirdRouterLsaAbrAsbr, 1},
    {"kBirdRouterLsaAbrTransitArea", kBirdRouterLsaAbrTransitArea, 1},
    {"kBirdRouterLsaAsbr", kBirdRouterLsaAsbr, 1},
    {"kFrrNetworkLsa", kFrrNetworkLsa, 2},
    {"kBirdNetworkLsa", kBirdNetworkLsa, 2},
    {"kFrrSummaryLsa", kFrrSummaryLsa, 3},
    {"kFrrSummaryLsaSlash30", kFrrSummaryLsaSlash30, 3},
    {"kBirdSummaryLsa", kBirdSummaryLsa, 3},
    {"kBirdSummaryLsaHostBitsId", kBirdSummaryLsaHostBitsId, 3},
    {"kFrrAsbrSummaryLsa", kFrrAsbrSummaryLsa, 4},
    {"kBirdAsbrSummaryLsa", kBirdAsbrSummaryLsa, 4},
    {"kFrrExternalLsaType2", kFrrExternalLsaType2, 5},
    {"kFrrExternalLsaType1", kFrrExternalLsaType1, 5},
    {"kFrrExternalLsaFwdAddr", kFrrExternalLsaFwdAddr, 5},
    {"kBirdExternalLsaType2", kBirdExternalLsaType2, 5},
    {"kBirdExternalLsaType1", kBirdExternalLsaType1, 5},
    {"kBirdExternalLsaFwdAddr", kBirdExternalLsaFwdAddr, 5},
    {"kBirdExternalLsaHostBitsId", kBirdExternalLsaHostBitsId, 5},
};
