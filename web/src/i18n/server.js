// What the server says in its own words: service names and messages, group descriptions and
// error sentences. The server keeps its texts; the page shows the ones it knows in the chosen
// language (codes by name, sentences by pattern with their values kept), and any other text as
// the server wrote it.

export const serviceNames = {
  api: { zh: "文件服务 API", en: "File service API" },
  smb: { zh: "SMB 共享", en: "SMB sharing" },
  webdav: { zh: "WebDAV", en: "WebDAV" },
  httpsites: { zh: "自定义站点（HTTP）", en: "Custom sites (HTTP)" },
  sync: { zh: "差分同步引擎", en: "Delta sync engine" },
  media: { zh: "多媒体转码", en: "Video transcoding" },
  photos: { zh: "图片智能归类", en: "Smart photo sorting" },
};

// What each built-in group reaches, as the access lists of the built-in shares give it.
export const groupDescriptions = {
  kova_administrators: { zh: "通过 SMB 和 WebDAV：homes 里自己的文件夹（别人的不行）、media、可写的 public，以及 backup（WebDAV）；网页里还有整个存储。",
    en: "Over SMB and WebDAV: their own folder in homes (not other people's), media, public to write, and backup (WebDAV); in the pages also the whole storage." },
  kova_users: { zh: "通过 SMB 和 WebDAV：homes 里自己的文件夹（默认群组）。", en: "Over SMB and WebDAV: their own folder in homes (the default group)." },
  kova_family: { zh: "通过 SMB 和 WebDAV：读写 media；在 homes 里没有文件夹。", en: "Over SMB and WebDAV: media, to read and write; no folder in homes." },
  kova_guests: { zh: "只能进入访问列表允许访客的共享。", en: "Only the shares whose access list lets guests in." },
};

// Scenes the photo sorting knows, by the name the server gives them.
const scenes = [["室内", "Indoors"], ["户外", "Outdoors"], ["自然风景", "Nature"], ["海滩", "Beach"], ["城市街道", "City streets"],
                ["美食", "Food"], ["宠物", "Pets"], ["文档", "Documents"], ["夜景", "Night"], ["运动", "Sports"], ["其他", "Other"]];

// [pattern, Chinese, English]; {1}, {2} are the pattern's groups, themselves translated when known.
const sentences = [
  // Service states and messages.
  [/^(HTTPS|HTTP) ready$/, "{1} 已就绪", "{1} ready"],
  [/^(HTTPS|HTTP) ready, LAN HTTP :(\d+)$/, "{1} 已就绪，局域网 HTTP 端口 {2}", "{1} ready, LAN HTTP on port {2}"],
  [/^stopped$/, "已停止", "Stopped"],
  [/^disabled$/, "已关闭", "Turned off"],
  [/^listening (\S+) \((\d+) shares\)$/, "正在监听 {1}（{2} 个共享）", "Listening on {1} ({2} shares)"],
  [/^listening (\S+) → (.+)$/, "正在监听 {1}，目录 {2}", "Listening on {1}, folder {2}"],
  [/^listen_failed: (.+)$/, "无法监听：{1}", "Cannot listen: {1}"],
  [/^The bound address is already in use$/, "地址已被占用", "the address is already in use"],
  [/^The address is protected$/, "没有权限使用这个地址", "no permission to use this address"],
  [/^https_requested_but_cert_missing$/, "要求 HTTPS，但证书没有载入", "HTTPS is asked for but the certificate is not loaded"],
  [/^支持SMB2\/3;访问控制$/, "支持 SMB2/3，按共享控制访问", "SMB2/3 with access control"],
  [/^Guest 仅 allowGuest 共享（系统 Guest 已调整）$/, "访客只能进入允许访客的共享（系统访客账户已调整）",
    "guests only on shares that allow them (the system guest account was adjusted)"],
  [/^匿名可用（当前无 allowGuest 共享）$/, "可匿名访问（目前没有允许访客的共享）", "anonymous access possible (no share allows guests now)"],
  [/^端口由系统固定为 445（配置 (\d+) 已忽略）$/, "端口由系统固定为 445（配置的 {1} 未使用）", "the system fixes the port at 445 (the configured {1} is not used)"],
  [/^degraded: (.+)$/, "部分受限：{1}", "degraded: {1}"],
  [/^已停止，局域网无法通过 SMB 访问共享$/, "已停止，局域网无法通过 SMB 访问共享", "Stopped; the network cannot reach the shares through SMB"],
  [/^需要管理员权限才能发布 SMB 共享，请启动 KOVA 的系统服务。$/, "需要管理员权限才能发布 SMB 共享，请启动 KOVA 的系统服务。",
    "Publishing SMB shares needs administrator rights; start KOVA's system service."],
  [/^已停止，自定义站点不可访问$/, "已停止，自定义站点不可访问", "Stopped; custom sites cannot be reached"],
  [/^运行中（尚未添加站点）$/, "运行中（尚未添加站点）", "Running (no site added yet)"],
  [/^已开启，但没有站点在监听$/, "已开启，但没有站点在监听", "On, but no site is listening"],
  [/^(\d+) 个站点监听 (.+)$/, "{1} 个站点在监听 {2}", "{1} sites listening on {2}"],
  [/^差分同步引擎，提升大文件同步效率$/, "差分同步引擎，提升大文件同步效率", "Sends only the changed parts of large files"],
  [/^视频转码服务，转码后支持视频多分辨率$/, "视频转码服务，转码后支持视频多分辨率", "Transcodes videos so they play in several qualities"],
  [/^低配设备不建议开启$/, "低配设备不建议开启", "Not advised on low-powered devices"],
  [/^图片智能归类服务$/, "图片智能归类服务", "Sorts photos by people and scenes"],
  // Photo sorting.
  [/^图片智能归类已停止$/, "图片智能归类已停止", "Smart photo sorting is stopped"],
  [/^准备开源模型…$/, "准备开源模型…", "Preparing the open models…"],
  [/^无法加载模型: (.+)$/, "无法加载模型：{1}", "The models cannot be loaded: {1}"],
  [/^download_failed: (.+)$/, "无法下载 {1}", "{1} could not be downloaded"],
  [/^正在归类备份图片 (\d+) 张$/, "正在归类备份图片 {1} 张", "Sorting {1} backed-up photos"],
  [/^正在归类 (\d+) \/ (\d+)$/, "正在归类 {1} / {2}", "Sorting {1} of {2}"],
  [/^已归类备份图片 (\d+) 张$/, "已归类备份图片 {1} 张", "{1} backed-up photos sorted"],
  [/^正在下载 ONNX Runtime（MIT）…$/, "正在下载 ONNX Runtime（MIT）…", "Downloading ONNX Runtime (MIT)…"],
  [/^正在准备人脸模型（InsightFace \/ 开源备用）…$/, "正在准备人脸模型（InsightFace / 开源备用）…", "Preparing the face models (InsightFace or the open fallback)…"],
  [/^正在下载 InsightFace buffalo_s（SCRFD \+ ArcFace）…$/, "正在下载 InsightFace buffalo_s（SCRFD + ArcFace）…", "Downloading InsightFace buffalo_s (SCRFD + ArcFace)…"],
  [/^人物 (\d+)$/, "人物 {1}", "Person {1}"],
  ...scenes.map(([zh, en]) => [new RegExp("^" + zh + "$"), zh, en]),
  // Users and groups.
  [/^密码不能为空$/, "密码不能为空。", "The password must not be empty."],
  [/^当前密码不正确$/, "当前密码不正确。", "The current password is wrong."],
  [/^群组不存在$/, "群组不存在。", "That group does not exist."],
  [/^账户「(.+)」已被占用$/, "账户“{1}”已被占用。", "The account name {1} is taken."],
  [/^不能停用当前登录账号$/, "不能停用当前登录的账号。", "You cannot disable the account you are signed in with."],
  [/^不能停用最后一个管理员$/, "不能停用最后一个管理员。", "The last administrator cannot be disabled."],
  [/^不能更改最后一个管理员的群组$/, "不能更改最后一个管理员的群组。", "The last administrator's group cannot change."],
  [/^不能删除当前登录用户$/, "不能删除当前登录的用户。", "You cannot delete the user you are signed in as."],
  [/^不能删除最后一个管理员$/, "不能删除最后一个管理员。", "The last administrator cannot be deleted."],
  [/^用户名不能超过 (\d+) 个字符$/, "用户名不能超过 {1} 个字符。", "A user name holds at most {1} characters."],
  [/^用户名和密码不能为空$/, "用户名和密码不能为空。", "The user name and the password must not be empty."],
  [/^用户名与 Windows 保留\/系统账户冲突: (.+)$/, "用户名与系统保留账户冲突：{1}", "That user name is reserved by the system: {1}"],
  [/^用户名无效：/, "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符。", "That user name is not valid: not . or .., and no / \\ or control characters."],
  [/^用户名不能包含不可见字符或控制字符$/, "用户名不能包含不可见字符或控制字符。", "A user name cannot hold invisible or control characters."],
  [/^用户已存在$/, "用户已存在。", "That user already exists."],
  [/^用户名 (.+) 与已有用户 (.+) 对应同一个名称: (.+)$/, "用户名 {1} 与已有用户 {2} 对应同一个名称：{3}",
    "The user name {1} comes to the same name, {3}, as the existing user {2}."],
  [/^群组的系统名已是账户名: (.+)$/, "群组的系统名已是账户名：{1}", "The group's Windows name is already an account's: {1}"],
  [/^用户不存在$/, "用户不存在。", "That user does not exist."],
  [/^组名无效$/, "组名无效。", "That group name is not valid."],
  [/^组名需为字母开头/, "组名需以字母开头，只能包含 a-z、0-9 和 _（会自动加上前缀 kova_）。",
    "A group name starts with a letter and holds only a-z, 0-9 and _ (the prefix kova_ is added)."],
  [/^群组已存在$/, "这个群组已经存在。", "That group already exists."],
  [/^内置群组不可改名$/, "内置群组不能改名。", "A built-in group cannot be renamed."],
  [/^组名格式无效$/, "组名格式无效。", "That group name is not valid."],
  [/^目标群组已存在$/, "目标群组已经存在。", "A group with the new name already exists."],
  [/^内置群组不可删除$/, "内置群组不能删除。", "A built-in group cannot be deleted."],
  [/^请先移除组内用户$/, "请先把组内的用户移到别的群组。", "Move the group's users to another group first."],
  // Shares and folders.
  [/^目录不存在$/, "文件夹不存在。", "That folder does not exist."],
  [/^请选择存储根下的子文件夹$/, "请选择存储位置下的一个子文件夹。", "Choose a folder inside the storage place."],
  [/^路径必须位于存储根目录下$/, "路径必须位于存储位置之内。", "The folder must lie inside the storage place."],
  [/^共享名已存在: (.+)$/, "共享名已存在：{1}", "A share with that name exists: {1}"],
  [/^不能使用内置共享名: (.+)$/, "不能使用内置共享名：{1}", "That name belongs to a built-in share: {1}"],
  [/^共享名不能为空$/, "共享名不能为空。", "The share name must not be empty."],
  [/^共享名不能包含不可见字符或控制字符$/, "共享名不能包含不可见字符或控制字符。", "A share name cannot hold invisible or control characters."],
  [/^共享不存在: (.+)$/, "共享不存在：{1}", "No such share: {1}"],
  [/^内置共享不可删除$/, "内置共享不能删除。", "A built-in share cannot be deleted."],
  [/^共享路径无效: (.+)$/, "共享路径无效：{1}", "The share's folder is not valid: {1}"],
  [/^共享名无法用于 SMB: (.+)（([^（）]+)）$/s, "共享名无法用于 SMB：{1}（{2}）", "SMB cannot use that share name: {1} ({2})"],
  [/^共享路径无法用于 SMB: (.+)（([^（）]+)）$/s, "共享路径无法用于 SMB：{1}（{2}）", "SMB cannot use that share folder: {1} ({2})"],
  [/^存储目录无法用于 SMB: (.+)（([^（）]+)）$/s, "存储位置无法用于 SMB：{1}（{2}）", "SMB could not serve the shares in that storage place: {1} ({2})"],
  // Why smb.conf would misread a name or a folder (inside the three texts above).
  [/^'%' is substituted by Samba$/, "Samba 会替换其中的 '%'", "Samba substitutes its '%'"],
  [/^control character or line break$/, "含控制字符或换行", "a control character or line break"],
  [/^blank at the start or end$/, "开头或结尾有空格", "a blank at the start or end"],
  [/^two blanks in a row$/, "有两个连续的空格", "two blanks in a row"],
  [/^'\[' or '\]'$/, "含 '[' 或 ']'", "'[' or ']'"],
  [/^reserved name$/, "保留名称", "a reserved name"],
  [/^not absolute$/, "不是绝对路径", "not an absolute path"],
  [/^a folder name that is not UTF-8$/, "文件夹名不是 UTF-8 编码", "a folder name that is not UTF-8"],
  [/^工作组无法用于 SMB（([^（）]+)）$/s, "工作组无法用于 SMB（{1}）", "SMB cannot use that workgroup ({1})"],
  // Why SMB does not serve a member, and what the machine said when he was made.
  [/^SMB cannot serve the account (.+?): (.+)$/s, "SMB 无法为帐户 {1} 提供服务：{2}", "SMB cannot serve the account {1}: {2}"],
  [/^SMB 未运行$/, "SMB 未运行。", "SMB is not running."],
  [/^SMB 未提供主目录共享 homes$/, "SMB 未提供主目录共享 homes。", "SMB does not serve the homes share."],
  [/^SMB 不提供 (.+) 的主目录：该文件夹是链接或不是文件夹$/s, "SMB 不提供 {1} 的主目录：该文件夹是链接或不是文件夹。",
    "SMB does not serve the home of {1}: its folder is a link or no folder."],
  [/^SMB 不提供 (.+) 的主目录：其群组 (.+) 没有主目录$/s, "SMB 不提供 {1} 的主目录：其群组 {2} 没有主目录。",
    "SMB does not serve the home of {1}: the group {2} has no home folder."],
  [/^the account is disabled$/, "该帐户已停用", "the account is disabled"],
  [/^创建 Windows 用户失败: (.+)$/s, "无法创建系统帐户：{1}", "The system account could not be made: {1}"],
  [/^The specified username is invalid\.$/, "系统不接受这个用户名。", "The system does not take this user name."],
  [/^character Samba reads as a separator, a marker or a substitution$/, "含 Samba 会当作分隔符、标记或替换的字符",
    "a character Samba reads as a separator, a marker or a substitution"],
  [/^'-' at the start$/, "以 '-' 开头", "'-' at the start"],
  [/^the home folder has another name \(a dot at either end, or longer than 80 characters\)$/,
    "主文件夹的名字与帐户名不同（两端有点，或超过 80 个字符）", "the home folder has another name (a dot at either end, or longer than 80 characters)"],
  [/^name of a system account$/, "与系统帐户同名", "the name of a system account"],
  [/^a share has this name$/, "有共享用了这个名字", "a share has this name"],
  [/^共享名与成员同名，SMB 会把它当作该成员的主目录: (.+)$/, "共享名与成员同名，SMB 会把它当作该成员的主目录：{1}",
    "Over SMB a share cannot have a member's name: SMB would take it for that member's home: {1}"],
  [/^共享名与系统账户同名: (.+)$/, "共享名与系统账户同名：{1}", "Over SMB a share cannot have a system account's name: {1}"],
  [/^存储路径两端不能有空白，也不能含反斜杠: (.+)$/, "存储路径两端不能有空白，也不能含反斜杠：{1}",
    "A storage path cannot have blanks at its ends or hold a backslash: {1}"],
  [/^共享名已被占用（非 LUMO）: (.+)$/, "共享名已被系统中的其他共享占用：{1}", "Another share on the system uses that name: {1}"],
  [/^路径无效$/, "路径无效。", "That path is not valid."],
  [/^名称无效$/, "名称无效。", "That name is not valid."],
  [/^无法创建文件夹$/, "无法创建文件夹。", "The folder could not be made."],
  [/^不能重命名当前存储根目录$/, "不能重命名当前的存储位置。", "The current storage place cannot be renamed."],
  [/^文件夹已存在$/, "文件夹已存在。", "That folder already exists."],
  [/^无法重命名$/, "无法重命名。", "It could not be renamed."],
  [/^请先进入一个文件夹$/, "请先进入一个文件夹。", "Open a folder first."],
  [/^删除失败$/, "删除失败。", "It could not be deleted."],
  [/^该用户仍在当前 NAS 中，请从用户列表删除$/, "这个用户仍在使用，请在用户列表里删除。", "This user still exists here; delete it from the user list."],
  [/^该群组仍在当前 NAS 中，请从群组列表删除$/, "这个群组仍在使用，请在群组列表里删除。", "This group still exists here; delete it from the group list."],
  // The storage place.
  [/^确认后将把原目录数据同步到新目录，然后切换存储路径$/, "确认后会把原位置的数据复制到新位置，然后改用新位置。",
    "After you confirm, the data are copied to the new place, which is then used."],
  [/^新路径不能位于旧存储目录内部，反之亦然$/, "新位置不能在旧位置里面，反之亦然。", "The new place cannot lie inside the old one, nor the other way round."],
  [/^新路径不能包含服务数据目录$/, "新位置不能包含服务的数据文件夹。", "The new place cannot hold the service's data folder."],
  [/^无法创建新存储目录: (.+)$/, "无法创建新的存储位置：{1}", "The new storage place could not be made: {1}"],
  [/^同步存储数据失败$/, "复制存储数据失败。", "Copying the stored data failed."],
  [/^保存配置失败$/, "保存设置失败。", "The settings could not be saved."],
  [/^迁移期间 SMB 和 WebDAV 暂停服务，正在进行的 SMB 复制会被中断$/, "迁移期间 SMB 和 WebDAV 暂停服务，正在进行的 SMB 复制会被中断。",
    "SMB and WebDAV pause while the data are copied; SMB copies under way are cut."],
  [/^存储目录正在迁移，请稍后再试$/, "存储位置正在迁移，请稍后再试。", "The storage place is being moved; try again later."],
];

function fill(template, groups, lang) {
  return template.replace(/\{(\d)\}/g, (_, n) => translatePart(groups[Number(n)] ?? "", lang));
}

function translatePart(text, lang) {
  for (const [pattern, zh, en] of sentences) {
    const match = pattern.exec(text);
    if (match) return fill(lang === "en" ? en : zh, match, lang);
  }
  return text;
}

// The server's text in `lang`: parts joined with " · " are translated one by one; what matches
// no pattern stays as the server wrote it. Returns null when nothing was known.
export function knownServerText(text, lang) {
  const parts = String(text).split(" · ");
  let known = false;
  const out = parts.map((part) => {
    const trimmed = part.trim();
    const translated = translatePart(trimmed, lang);
    if (translated !== trimmed || sentences.some(([p]) => p.test(trimmed))) known = true;
    return translated;
  });
  return known ? out.join(" · ") : null;
}
