#include "Models/DownloadTransportError.hpp"

#include <curl/curl.h>

namespace vell {

std::string DownloadTransportError::cause() const {
    return cause(code_);
}

std::string DownloadTransportError::cause(int code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "What happened: this computer could not look up the download server's address. It seems to be "
               "offline, or it cannot find servers by name.";
    case CURLE_COULDNT_CONNECT:
        return "What happened: the download server could not be reached. This computer may be offline, or a "
               "firewall may block the connection.";
    case CURLE_OPERATION_TIMEDOUT:
        return "What happened: the download server stopped answering in time.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return "What happened: the download server's identity could not be verified, so Quendle did not trust "
               "the connection.";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "What happened: the connection to the download server broke off during the transfer.";
    default:
        return "What happened: the connection to the download server failed.";
    }
}

bool DownloadTransportError::isTimeout() const noexcept {
    return code_ == CURLE_OPERATION_TIMEDOUT;
}

} // namespace vell
