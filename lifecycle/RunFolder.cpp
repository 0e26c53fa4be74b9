// The installation's run folder, where the children keep their lock files and daemon records: the
// parent runs as root and the children as httpd's User, so the parent makes the folder for that
// User before it starts them. When it cannot, one line at start-up says what to fix.
#include "lifecycle/RunFolder.h"

#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include <http_core.h>
#include <unixd.h>

#include "platform/vtlCore.h"
#include "text/BaseString.h"

extern "C" int gsoap_prepare_run_folder(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec*)
{
    // Not in the first of httpd's two reads of its configuration (it only checks it), and only
    // where there is another account to hand the folder to.
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG || geteuid() != 0)
        return OK;
    const char* home = getenv("VENTREL_HOME");
    if (home == nullptr || *home == '\0') {
        vtl::Exception::warn(
            W16("gsoap_prepare_run_folder: VENTREL_HOME is not set in httpd's environment; set it "
                "to the installation root (on Debian in /etc/apache2/envvars)"));
        return OK;
    }
    char path[1024];
    int error = vtl::PrepareRunFolder(ap_unixd_config.user_id, ap_unixd_config.group_id, path, sizeof path);
    if (error == ELOOP) {
        vtl::Exception::warn(
            W16("gsoap_prepare_run_folder: the run folder %s is a symbolic link, which is not followed (its target "
                "would be handed to httpd's User %s): replace the link with a folder of that user, for example "
                "rm %s && mkdir %s && chown %s %s"),
            path, ap_unixd_config.user_name, path, path, ap_unixd_config.user_name, path);
    } else if (error == ENOTDIR) {
        vtl::Exception::warn(W16("gsoap_prepare_run_folder: the run folder %s is a file, not a folder: move the file "
                                 "away and make the folder for httpd's User %s, for example mkdir %s && chown %s %s"),
                             path, ap_unixd_config.user_name, path, ap_unixd_config.user_name, path);
    } else if (error != 0) {
        vtl::Exception::warn(
            W16("gsoap_prepare_run_folder: the children (httpd's User %s) cannot write in the folder %s (%s): make it "
                "and give it to that user, for example chown %s %s"),
            ap_unixd_config.user_name, path, strerror(error), ap_unixd_config.user_name, path);
    }
    return OK;
}
