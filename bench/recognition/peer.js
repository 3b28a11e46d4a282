// The peer: ONNX Runtime's own Node API runs the benchmark's models on the same pictures,
// given as raw RGB, with the same session options and the same preprocessing (scene crop,
// detector canvas, face crops), without alignment.
// Usage: node peer.js MODELS_DIR PICTURES_DIR COUNT   |   node peer.js --once MODEL
const ort = require('onnxruntime-node');
const fs = require('fs');
const path = require('path');

const options = { intraOpNumThreads: 2, graphOptimizationLevel: 'basic' };

// Bilinear resize of an RGB region (x, y, w, h) to W x H, then planar floats.
function planar(rgb, width, height, x0, y0, w, h, W, H, mean, scale, swap) {
  const out = new Float32Array(3 * W * H);
  for (let y = 0; y < H; y++) {
    const sy = Math.min(Math.max(y0 + (y + 0.5) * h / H - 0.5, 0), height - 1);
    const iy = Math.floor(sy), fy = sy - iy, iy1 = Math.min(iy + 1, height - 1);
    for (let x = 0; x < W; x++) {
      const sx = Math.min(Math.max(x0 + (x + 0.5) * w / W - 0.5, 0), width - 1);
      const ix = Math.floor(sx), fx = sx - ix, ix1 = Math.min(ix + 1, width - 1);
      for (let c = 0; c < 3; c++) {
        const p = (yy, xx) => rgb[(yy * width + xx) * 3 + c];
        const top = p(iy, ix) + (p(iy, ix1) - p(iy, ix)) * fx;
        const bottom = p(iy1, ix) + (p(iy1, ix1) - p(iy1, ix)) * fx;
        const plane = swap ? 2 - c : c;
        out[plane * W * H + y * W + x] = (top + (bottom - top) * fy - mean) * scale;
      }
    }
  }
  return out;
}

async function once(model) {
  const session = await ort.InferenceSession.create(model, options);
  const dims = [1, 3, 224, 224];
  const input = new ort.Tensor('float32', new Float32Array(3 * 224 * 224), dims);
  await session.run({ [session.inputNames[0]]: input });
}

async function main() {
  if (process.argv[2] === '--once')
    return once(process.argv[3]);
  const [models, pictures, count] = [process.argv[2], process.argv[3], parseInt(process.argv[4], 10)];
  const scene = await ort.InferenceSession.create(path.join(models, 'scene.onnx'), options);
  const det = await ort.InferenceSession.create(path.join(models, 'det.onnx'), options);
  const embed = await ort.InferenceSession.create(path.join(models, 'embed.onnx'), options);
  const width = 1280, height = 960;
  let faces = 0;
  let busy = 0n;
  for (let i = 0; i < count; i++) {
    const rgb = fs.readFileSync(path.join(pictures, `p${i}.rgb`));
    const start = process.hrtime.bigint();
    const side = Math.min(width, height);
    const s = planar(rgb, width, height, (width - side) >> 1, (height - side) >> 1, side, side, 224, 224, 104, 1, true);
    await scene.run({ data: new ort.Tensor('float32', s, [1, 3, 224, 224]) });
    // The detector canvas: the picture scaled to 640 x 480 at the top of a black 640 x 640.
    const canvas = new Float32Array(3 * 640 * 640).fill(-127.5 / 128);
    const scaled = planar(rgb, width, height, 0, 0, width, height, 640, 480, 127.5, 1 / 128, false);
    for (let c = 0; c < 3; c++)
      canvas.set(scaled.subarray(c * 640 * 480, (c + 1) * 640 * 480), c * 640 * 640);
    const out = await det.run({ 'input.1': new ort.Tensor('float32', canvas, [1, 3, 640, 640]) });
    const scores = out.score_32.data, boxes = out.bbox_32.data;
    for (let j = 0; j < 800; j++) {
      if (scores[j] < 0.58) continue;
      const loc = j >> 1, cx = 32 * (loc % 20), cy = 32 * Math.floor(loc / 20), k = 0.5;
      const x1 = (cx - 32 * boxes[4 * j]) / k, y1 = (cy - 32 * boxes[4 * j + 1]) / k;
      const x2 = (cx + 32 * boxes[4 * j + 2]) / k, y2 = (cy + 32 * boxes[4 * j + 3]) / k;
      const e = planar(rgb, width, height, x1, y1, x2 - x1, y2 - y1, 112, 112, 127.5, 1 / 127.5, false);
      await embed.run({ data: new ort.Tensor('float32', e, [1, 3, 112, 112]) });
      faces++;
    }
    busy += process.hrtime.bigint() - start;
  }
  const seconds = Number(busy) / 1e9;
  console.log(JSON.stringify({ photos: count, faces, seconds }));
}

main().catch((e) => { console.error(e); process.exit(1); });
