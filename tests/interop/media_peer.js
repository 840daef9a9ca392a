// libwebrtc under Node.js as the receiving end of our media: it offers to receive video and
// sound, and reports what it decodes.
// Usage: node media_peer.js PORT [send]
// Without "send" it offers to receive; with "send" it answers an offer with a video source
// (320x240 I420, luma (x + 2y) & 255, chroma 128, 30 per second) and a 440 Hz tone.
// Signalling as in peer.js: JSON lines over TCP to 127.0.0.1:PORT ({"t":"sdp",...},
// {"t":"cand",...}). Reports {"t":"frame",w,h,luma} per decoded picture (luma: sum of the
// luma plane), {"t":"sound",frames,rate,level} per second of sound, {"t":"state",s}.
'use strict';
const net = require('net');
const { RTCPeerConnection, nonstandard } = require('@roamhq/wrtc');

const sock = net.connect(Number(process.argv[2]), '127.0.0.1');
const sending = process.argv[3] === 'send';
const send = (m) => sock.write(JSON.stringify(m) + '\n');
const pc = new RTCPeerConnection({ iceServers: [] });
const sinks = [];

pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) send({ t: 'cand', c: e.candidate.candidate }); };
pc.onconnectionstatechange = () => send({ t: 'state', s: pc.connectionState });
pc.ontrack = (e) => {
  if (e.track.kind === 'video') {
    const sink = new nonstandard.RTCVideoSink(e.track);
    sink.onframe = ({ frame }) => {
      let luma = 0;
      for (let i = 0; i < frame.width * frame.height; i++) luma += frame.data[i];
      send({ t: 'frame', w: frame.width, h: frame.height, luma });
    };
    sinks.push(sink);
  } else {
    const sink = new nonstandard.RTCAudioSink(e.track);
    let frames = 0, peak = 0;
    sink.ondata = (d) => {
      for (const s of d.samples) peak = Math.max(peak, Math.abs(s));
      frames += d.numberOfFrames;
      if (frames >= d.sampleRate) {
        send({ t: 'sound', frames, rate: d.sampleRate, level: peak });
        frames = 0;
        peak = 0;
      }
    };
    sinks.push(sink);
  }
};

let buf = '';
sock.on('data', async (d) => {
  buf += d.toString();
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const m = JSON.parse(buf.slice(0, nl));
    buf = buf.slice(nl + 1);
    if (m.t === 'sdp') {
      await pc.setRemoteDescription({ type: m.type, sdp: m.sdp });
      if (m.type === 'offer') answer();
    } else if (m.t === 'cand') await pc.addIceCandidate({ candidate: m.c, sdpMid: '0', sdpMLineIndex: 0 });
  }
});
const end = () => { for (const t of timers) clearInterval(t); for (const s of sinks) s.stop(); pc.close(); process.exit(0); };
sock.on('close', end);
sock.on('error', () => process.exit(1));

const timers = [];
async function answer() {
  const video = new nonstandard.RTCVideoSource();
  const audio = new nonstandard.RTCAudioSource();
  pc.addTrack(video.createTrack());
  pc.addTrack(audio.createTrack());
  const a = await pc.createAnswer();
  await pc.setLocalDescription(a);
  send({ t: 'sdp', type: 'answer', sdp: pc.localDescription.sdp });
  const w = 320, h = 240;
  const data = new Uint8ClampedArray(w * h * 3 / 2).fill(128);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data[y * w + x] = (x + 2 * y) & 255;
  timers.push(setInterval(() => video.onFrame({ width: w, height: h, data }), 33));
  let t = 0;
  timers.push(setInterval(() => {
    const samples = new Int16Array(480);
    for (let i = 0; i < 480; i++, t++) samples[i] = Math.round(12000 * Math.sin(2 * Math.PI * 440 * t / 48000));
    audio.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1, numberOfFrames: 480 });
  }, 10));
}

if (!sending) (async () => {
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const o = await pc.createOffer();
  await pc.setLocalDescription(o);
  send({ t: 'sdp', type: 'offer', sdp: pc.localDescription.sdp });
})();
