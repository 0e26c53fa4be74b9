<?php
// PHP's SoapClient, built from the relayed WSDL: php_client.php WSDL_URL CA_FILE CASE, the echo's text on
// standard input. Writes the answer (or "fault:" and the faultstring) to standard output as it came.
[$self, $wsdl, $ca, $case] = $argv;
$context = stream_context_create(['ssl' => ['cafile' => $ca, 'verify_peer' => true, 'verify_peer_name' => true]]);
$client = new SoapClient($wsdl, ['stream_context' => $context, 'cache_wsdl' => WSDL_CACHE_NONE, 'exceptions' => true,
                                 'trace' => false, 'encoding' => 'UTF-8']);
try {
    switch ($case) {
    case 'add':
        $out = (string)$client->add(['a' => 20, 'b' => 22])->result;
        break;
    case 'echo':
        $out = $client->echo(['text' => stream_get_contents(STDIN)])->text;
        break;
    case 'divide':
        $out = (string)$client->divide(['a' => 1, 'b' => 0])->result;
        break;
    default:
        fwrite(STDERR, "unknown case $case\n");
        exit(2);
    }
} catch (SoapFault $fault) {
    $out = 'fault:' . $fault->faultstring;
}
fwrite(STDOUT, $out);
