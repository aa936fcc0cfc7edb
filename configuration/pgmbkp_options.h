#pragma once
// What the host gives the provisioning plug-in: the configuration id, the plug-in's
// path and the provisioning server's settings, as the plug-in reads them through
// MorvaneContext::get_config (key in the comment; the path has none).
#include <string>

struct PGMBKP_OPTIONS {
    std::string cfg_id;               // "bkp_cfg_id"
    std::string plugin_path;          // (no key)
    std::string ip;                   // "bkp_ip"
    std::string port;                 // "bkp_port"
    std::string tls_ca_cert;          // "bkp_tls_ca_cert"
    std::string tls_prog_cert;        // "bkp_tls_prog_cert"
    std::string tls_prog_key;         // "bkp_tls_prog_key"
    std::string tls_prog_key_pass;    // "bkp_tls_prog_key_pass"
    std::string proxy_address;        // "bkp_proxy_address"
    std::string proxy_user;           // "bkp_proxy_user"
    std::string proxy_password;       // "bkp_proxy_password"
};
