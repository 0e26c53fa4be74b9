/* httpd's floor for a handler that answers a SOAP POST: it reads the whole request body through the
 * input filters and writes the add answer's bytes (the file named by BenchFloorAnswer), with no SOAP
 * work at all. The benchmark serves
 * it beside the module from the same httpd as the static file, so that the distance from the static
 * file to this handler is httpd's own, and the distance from here to the module is the SOAP cycle. */
#include <string.h>

#include "httpd.h" /* before the other httpd headers, which use its types */
#include "http_config.h"
#include "http_protocol.h"
#include "apr_file_io.h"
#include "apr_strings.h"

module AP_MODULE_DECLARE_DATA bench_floor_module;

typedef struct {
    const char* answer;
    apr_size_t length;
} floor_config;

static void* create_server_config(apr_pool_t* pool, server_rec* server)
{
    (void)server;
    return apr_pcalloc(pool, sizeof(floor_config));
}

static const char* set_answer(cmd_parms* cmd, void* dir, const char* path)
{
    (void)dir;
    floor_config* config = ap_get_module_config(cmd->server->module_config, &bench_floor_module);
    char* text = NULL;
    apr_size_t length = 0;
    apr_file_t* file = NULL;
    apr_finfo_t info;
    if (apr_file_open(&file, path, APR_READ | APR_BINARY, 0, cmd->pool) != APR_SUCCESS ||
        apr_file_info_get(&info, APR_FINFO_SIZE, file) != APR_SUCCESS)
        return apr_psprintf(cmd->pool, "BenchFloorAnswer: cannot read %s", path);
    length = (apr_size_t)info.size;
    text = apr_palloc(cmd->pool, length + 1);
    if (apr_file_read_full(file, text, length, NULL) != APR_SUCCESS)
        return apr_psprintf(cmd->pool, "BenchFloorAnswer: cannot read %s", path);
    apr_file_close(file);
    config->answer = text;
    config->length = length;
    return NULL;
}

static int floor_handler(request_rec* r)
{
    floor_config* config = ap_get_module_config(r->server->module_config, &bench_floor_module);
    if (config->answer == NULL || strcmp(r->method, "POST") != 0 || strcmp(r->uri, "/floor") != 0)
        return DECLINED;
    /* The body is read through the input filters into a buffer, as a handler of a POST reads it. */
    int status = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (status != OK)
        return status;
    if (ap_should_client_block(r)) {
        char buffer[8192];
        long got;
        while ((got = ap_get_client_block(r, buffer, sizeof buffer)) > 0)
            ;
        if (got < 0)
            return HTTP_BAD_REQUEST;
    }
    ap_set_content_type(r, "text/xml; charset=utf-8");
    ap_set_content_length(r, (apr_off_t)config->length);
    ap_rwrite(config->answer, (int)config->length, r);
    return OK;
}

static void register_hooks(apr_pool_t* pool)
{
    (void)pool;
    ap_hook_handler(floor_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("BenchFloorAnswer", set_answer, NULL, RSRC_CONF, "the file whose bytes answer POST /floor"),
    {NULL},
};

module AP_MODULE_DECLARE_DATA bench_floor_module = {
    STANDARD20_MODULE_STUFF, NULL, NULL, create_server_config, NULL, commands, register_hooks,
};
