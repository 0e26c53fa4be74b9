// node-soap, built from the relayed WSDL: node node_client.js WSDL_URL CA_FILE CASE, the echo's text on
// standard input. Writes the answer (or "fault:" and the faultstring) to standard output as it came.
'use strict';
const fs = require('fs');
const https = require('https');
const axios = require('axios');
const soap = require('soap');

async function main() {
  const [wsdl, ca, testCase] = process.argv.slice(2);
  // One HTTP client for the WSDL and the calls: the demo CA is the only authority trusted over TLS.
  const request = axios.create({httpsAgent: new https.Agent({ca: fs.readFileSync(ca)})});
  // node-soap trims the text of answers unless told to keep it.
  const client = await soap.createClientAsync(wsdl, {request, preserveWhitespace: true});
  let out;
  try {
    if (testCase === 'add') {
      out = String((await client.addAsync({a: 20, b: 22}))[0].result);
    } else if (testCase === 'echo') {
      out = (await client.echoAsync({text: fs.readFileSync(0, 'utf8')}))[0].text;
    } else if (testCase === 'divide') {
      out = String((await client.divideAsync({a: 1, b: 0}))[0].result);
    } else {
      throw new Error('unknown case ' + testCase);
    }
  } catch (error) {
    if (!error.root || !error.root.Envelope)
      throw error;
    out = 'fault:' + error.root.Envelope.Body.Fault.faultstring;
  }
  process.stdout.write(out);
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
