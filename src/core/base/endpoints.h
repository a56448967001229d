#pragma once

// Paths of the exchange's web endpoints that the program calls. The simulator keeps its
// own table on purpose: a wrong path here shows up there as a 404.

namespace alpha::endpoints {

inline constexpr const char* kPlaceOrder = "/bapi/asset/v1/private/alpha-trade/order/place";
inline constexpr const char* kCancelOrder = "/bapi/defi/v1/private/alpha-trade/order/cancel";
inline constexpr const char* kOpenOrders = "/bapi/defi/v1/private/alpha-trade/order/get-open-order";
inline constexpr const char* kListenKey = "/bapi/defi/v1/private/alpha-trade/get-listen-key";
inline constexpr const char* kTokenWallet =
    "/bapi/defi/v1/private/wallet-direct/cloud-wallet/alpha";
inline constexpr const char* kFundingBalance =
    "/bapi/asset/v2/private/asset-service/wallet/balance";
inline constexpr const char* kVerify =
    "/bapi/accounts/v1/private/risk/challenge/verifySingleFactor";
// Public, asked without the session: the Alpha tokens the exchange's page lists.
inline constexpr const char* kAlphaTokenList =
    "/bapi/defi/v1/public/wallet-direct/buw/wallet/cex/alpha/all/token/list";

inline constexpr const char* kPublicStream = "/w3w/wsa/stream";
inline constexpr const char* kPrivateStream = "/w3w/stream";

}  // namespace alpha::endpoints
