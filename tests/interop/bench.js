// libwebrtc to libwebrtc in one Node.js process over loopback: data-channel throughput and
// the latency of one large message. Prints one JSON line.
// Usage: node bench.js MEBIBYTES [SECONDS]
// After SECONDS (60 unless given) without a result it prints {"error": ...} and exits with
// status 2, so that a connection that never opens or a transfer that stalls cannot hold up
// the benchmark that runs it.
'use strict';
const { RTCPeerConnection } = require('@roamhq/wrtc');

const total = Number(process.argv[2] || 64) * 1024 * 1024;
const limit = Number(process.argv[3] || 60);
let stage = 'connecting';
setTimeout(() => {
  console.log(JSON.stringify({ error: `no result after ${limit} s (${stage})` }));
  process.exit(2);
}, limit * 1000);
const chunk = 16 * 1024;
const big = 256 * 1024;  // the largest message libwebrtc sends

(async () => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const ch = a.createDataChannel('bench');
  ch.binaryType = 'arraybuffer';
  let received = 0, onData = null;
  b.ondatachannel = (e) => {
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (m) => onData(m.data.byteLength);
  };
  const o = await a.createOffer();
  await a.setLocalDescription(o);
  await b.setRemoteDescription(o);
  const an = await b.createAnswer();
  await b.setLocalDescription(an);
  await a.setRemoteDescription(an);
  stage = 'opening the channel';
  // The channel may already be open by the time the handler is set.
  await new Promise((r) => (ch.readyState === 'open' ? r() : (ch.onopen = r)));
  stage = 'sending';

  const payload = Buffer.alloc(chunk, 7);
  const t0 = process.hrtime.bigint();
  await new Promise((done) => {
    let sent = 0;
    onData = (n) => { received += n; if (received >= total) done(); };
    const pump = () => {
      while (sent < total && ch.bufferedAmount < 1024 * 1024) { ch.send(payload); sent += chunk; }
      if (sent < total) setTimeout(pump, 1);
    };
    pump();
  });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;

  stage = 'large messages';
  const lat = [];
  const bigPayload = Buffer.alloc(big, 9);
  for (let i = 0; i < 5; i++) {
    const t = process.hrtime.bigint();
    await new Promise((done) => { onData = () => done(); ch.send(bigPayload); });
    lat.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  lat.sort((x, y) => x - y);
  console.log(JSON.stringify({ mbps: (total * 8) / secs / 1e6, big_bytes: big, big_latency_ms: lat[2] }));
  // Closing the peers can block in native code: the result is out, so leave without it.
  process.exit(0);
})();
