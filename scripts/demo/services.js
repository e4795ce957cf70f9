// The demo's stand-ins for the two web services a node talks to:
//   GET  /ip/<address>   answers <address> (the what-is-my-address service),
//   POST /node_info/     prints the explorer report it receives.
// Prints "listening <port>" once it is ready.
const http = require('http');

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url.startsWith('/ip/')) {
    res.end(decodeURIComponent(req.url.slice(4)));
    return;
  }
  if (req.method === 'POST' && req.url === '/node_info/') {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { if (body.length < 65536) body += chunk; });
    req.on('end', () => {
      console.log(`explorer report: ${body}`);
      res.setHeader('Content-Type', 'application/json');
      res.end('{}');
    });
    return;
  }
  res.statusCode = 404;
  res.end();
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
