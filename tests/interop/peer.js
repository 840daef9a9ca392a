// An independent WebRTC peer for the interoperability tests: libwebrtc under Node.js.
// Usage: node peer.js PORT offer|answer [sctpmap]
// With "sctpmap" the offer's data section takes the older form on SCTP port 5001
// (m=application ... DTLS/SCTP 5001, a=sctpmap:5001 webrtc-datachannel 1024).
// Signalling is JSON, one message per line, over a TCP connection to 127.0.0.1:PORT.
//   {"t":"sdp","type":"offer"|"answer","sdp":...}   {"t":"cand","c":"candidate:..."}
// Every data-channel message is echoed on its channel, kind kept. Text commands:
//   "send-big"        -> a 256 KiB binary message, the largest libwebrtc sends (byte i = (i * 7 + 3) & 255)
//   "open-from-node"  -> opens channel "node" and sends "hello from node" on it
// Binary messages over 256 KiB are reported as {"t":"big",label,size,sum} instead of echoed.
// Reports: {"t":"open","label"}, {"t":"closed","label"}, {"t":"state","s"}.
'use strict';
const net = require('net');
const { RTCPeerConnection } = require('@roamhq/wrtc');

const [port, mode, form] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const sock = net.connect(port, '127.0.0.1');
const send = (m) => sock.write(JSON.stringify(m) + '\n');
const pc = new RTCPeerConnection({ iceServers: [] });
const channels = [];

function big() {
  const b = Buffer.alloc(256 * 1024);
  for (let i = 0; i < b.length; i++) b[i] = (i * 7 + 3) & 255;
  return b;
}

function wire(ch, greeting) {
  channels.push(ch);
  ch.binaryType = 'arraybuffer';
  let opened = false;
  const open = () => {
    if (opened) return;
    opened = true;
    send({ t: 'open', label: ch.label });
    if (greeting) ch.send(greeting);
  };
  ch.onopen = open;
  ch.onclose = () => send({ t: 'closed', label: ch.label });
  ch.onmessage = (e) => {
    if (typeof e.data === 'string') {
      if (e.data === 'send-big') return ch.send(big());
      if (e.data === 'open-from-node') {
        wire(pc.createDataChannel('node'), 'hello from node');
        return;
      }
      ch.send(e.data);
    } else {
      const u = new Uint8Array(e.data);
      // libwebrtc sends at most 256 KiB in one message: larger ones are reported, not echoed.
      if (u.length > 262144) {
        let sum = 0;
        for (let i = 0; i < u.length; i++) sum = (sum * 31 + u[i]) >>> 0;
        return send({ t: 'big', label: ch.label, size: u.length, sum });
      }
      ch.send(u);
    }
  };
  // A channel made on a connected peer may be open already.
  if (ch.readyState === 'open') open();
}

pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) send({ t: 'cand', c: e.candidate.candidate }); };
pc.onconnectionstatechange = () => send({ t: 'state', s: pc.connectionState });
pc.ondatachannel = (e) => wire(e.channel);

let buf = '';
sock.on('data', async (d) => {
  buf += d.toString();
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    const m = JSON.parse(line);
    if (m.t === 'sdp') {
      await pc.setRemoteDescription({ type: m.type, sdp: m.sdp });
      if (m.type === 'offer') {
        const a = await pc.createAnswer();
        await pc.setLocalDescription(a);
        send({ t: 'sdp', type: 'answer', sdp: pc.localDescription.sdp });
      }
    } else if (m.t === 'cand') {
      await pc.addIceCandidate({ candidate: m.c, sdpMid: '0', sdpMLineIndex: 0 });
    } else if (m.t === 'close-pc') {
      pc.close();
      send({ t: 'state', s: 'closed' });
    }
  }
});
sock.on('close', () => { pc.close(); process.exit(0); });
sock.on('error', () => process.exit(1));

if (mode === 'offer') {
  (async () => {
    wire(pc.createDataChannel('control', { ordered: false }));
    wire(pc.createDataChannel('files'));
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const o = await pc.createOffer();
    if (form === 'sctpmap') {
      o.sdp = o.sdp
        .replace(/(m=application \S+) UDP\/DTLS\/SCTP webrtc-datachannel/, '$1 DTLS/SCTP 5001')
        .replace(/a=sctp-port:\d+/, 'a=sctpmap:5001 webrtc-datachannel 1024');
    }
    await pc.setLocalDescription(o);
    send({ t: 'sdp', type: 'offer', sdp: pc.localDescription.sdp });
  })();
}
