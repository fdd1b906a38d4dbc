// The peer of the ping benchmark: a vscode-jsonrpc server on its standard input and output that
// answers "ping" with an empty object.
const rpc = require('vscode-jsonrpc/node');
const connection = rpc.createMessageConnection(
  new rpc.StreamMessageReader(process.stdin), new rpc.StreamMessageWriter(process.stdout));
connection.onRequest('ping', () => ({}));
connection.listen();
